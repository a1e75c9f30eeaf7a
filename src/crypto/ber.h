// ASN.1 BER (X.690) writers and readers for DSA keys and signatures over a
// caller's byte buffer.
#pragma once

#include <cstdint>

#include "crypto/bignum.h"
#include "crypto/dsa.h"

extern "C" {

// The cursor of every operation. Writing: cursor is the next byte to write
// (null for a counting cursor that writes nothing), available the bytes
// still free, count the bytes produced (or that would have been). Reading:
// cursor is the next byte to read, available the bytes unread, count the
// bytes consumed. After the first error available is -1 and cursor points
// at the error text (asnErrorText); later operations write nothing, and
// writers keep adding to count.
struct AsnBuf {
  unsigned char* cursor;
  int32_t available;
  int32_t count;
};

// Records an error unless one is already recorded.
void setAsnError(AsnBuf* buf, const char* text);
// The recorded error text, or null when the cursor has not failed.
const char* asnErrorText(const AsnBuf* buf);

// Building blocks. Each returns 0, or -1 when the cursor has failed.
// Identifier: class (0x00, 0x40, 0x80, 0xC0) | 0x20 when constructed, with
// the tag number in one byte up to 30, else in base-128 groups.
int bufPutTag(int classAndConstructedBits, uint32_t number, AsnBuf* buf);
// One identifier byte (its low five bits must not all be set).
int bufPutSimpleTag(int identifier, AsnBuf* buf);
// Definite length in the fewest bytes; -1 writes the indefinite form 0x80.
int bufPutLength(int32_t length, AsnBuf* buf);
// withTag 0x20 puts the INTEGER identifier 0x02 in front.
int bufPutSmallInteger(int32_t value, AsnBuf* buf, int withTag);
int bufPutLargeInteger(const Bignum* n, AsnBuf* buf, int withTag);
int bufPutEOC(AsnBuf* buf);

// DSA public key: the untagged content y, p, q, g (what the fingerprint
// hashes); the indexed content y, index; and the tagged forms (constructed
// identifier of the class and number, definite length, content). The
// universal class is only accepted with SEQUENCE (16; 48 is taken as 16).
int bufPutDSAPublicKeyI(const EGPublicKey* key, AsnBuf* buf);
int bufPutDSAPublicKeyIndexedI(const EGPublicKey* key, int32_t index, AsnBuf* buf);
int bufPutTaggedDSAPublicKey(const EGPublicKey* key, AsnBuf* buf, int classBits, uint32_t number);
int bufPutTaggedDSAPublicKeyIndexed(const EGPublicKey* key, int32_t index, AsnBuf* buf, int classBits,
                                    uint32_t number);
// DSA signature: INTEGER r, INTEGER s, untagged or tagged.
int bufPutDSASignatureI(const DSASig* sig, AsnBuf* buf);
int bufPutTaggedDSASignature(const DSASig* sig, AsnBuf* buf, int classBits, uint32_t number);

// Readers: 0 on success, -1 with the error recorded on the cursor.
int bufGetSimpleTag(AsnBuf* buf, int* identifier);
int bufGetTag(AsnBuf* buf, int* classAndConstructedBits, uint32_t* number);
// -1 is stored for the indefinite form.
int bufGetLength(AsnBuf* buf, int32_t* length);
int bufGetEOC(AsnBuf* buf);
// withTag 0x20 expects the INTEGER identifier first. The number keeps the
// sign of a negative encoding.
int bufGetLargeInteger(AsnBuf* buf, Bignum* n, int withTag);
int bufGetSmallInteger(AsnBuf* buf, int32_t* value, int withTag);
// Skips one complete item with its nested content, definite or indefinite.
int bufEatDataUnit(AsnBuf* buf);

// The parameters of a table index as a new record the caller takes over;
// null when the index is not in the table.
typedef EGParams* (*AsnParamsLookup)(int32_t index);

// New records, or null (nothing left allocated) with the error recorded.
EGPublicKey* bufGetDSAPublicKeyI(AsnBuf* buf);
EGPublicKey* bufGetDSAPublicKeyIndexedI(AsnBuf* buf, AsnParamsLookup lookup);
EGPublicKey* bufGetTaggedDSAPublicKey(AsnBuf* buf, int classBits, uint32_t number);
EGPublicKey* bufGetTaggedDSAPublicKeyIndexed(AsnBuf* buf, int classBits, uint32_t number, AsnParamsLookup lookup);
DSASig* bufGetDSASignatureI(AsnBuf* buf);
DSASig* bufGetTaggedDSASignature(AsnBuf* buf, int classBits, uint32_t number);

// Further structures. Writers return 0, or -1 when the cursor has failed;
// readers 0 (or a new record the caller takes over), else -1 (or null) with
// the error recorded and nothing left allocated.
//
// BOOLEAN: 01 01 FF for true (any non-zero value), 01 01 00 for false.
int bufPutBoolean(int value, AsnBuf* buf);
int bufGetBoolean(AsnBuf* buf, int* value);
// BIT STRING from count bits given one per byte (non-zero is 1), most
// significant bit first: 03, length, the number of pad bits, packed bits.
// The reader unpacks into at most max bytes of bits.
int bufPutBitString(const unsigned char* bits, int32_t count, AsnBuf* buf);
int bufGetBitString(AsnBuf* buf, unsigned char* bits, int32_t max, int32_t* count);
// A byte string under a one-byte identifier (0x04 OCTET STRING, 0x0C
// UTF8String, ...). The reader expects that identifier and returns a copy
// with a NUL after it, freed with clib_free.
int bufPutString(int identifier, const unsigned char* data, int32_t len, AsnBuf* buf);
int bufGetString(AsnBuf* buf, int identifier, unsigned char** data, int32_t* len);
// A big number as SEQUENCE { INTEGER sign (1 or -1), INTEGER word count,
// OCTET STRING of the words, least significant first, each little-endian }.
int bufPutBigInt(const Bignum* n, AsnBuf* buf);
int bufGetBigInt(AsnBuf* buf, Bignum* n);
// Structures of such numbers, each a SEQUENCE: signatures {r, s}, domain
// parameters {p, q, g}, public keys {p, q, g, y}, private keys {p, q, g, y, x}.
int bufPutDSASignatureBI(const DSASig* sig, AsnBuf* buf);
int bufPutEGSignature(const EGSignature* sig, AsnBuf* buf);
int bufPutEGParams(const EGParams* params, AsnBuf* buf);
int bufPutEGPublicKey(const EGPublicKey* key, AsnBuf* buf);
int bufPutEGPrivateKey(const EGPrivateKey* key, AsnBuf* buf);
DSASig* bufGetDSASignatureBI(AsnBuf* buf);
EGSignature* bufGetEGSignature(AsnBuf* buf);
EGParams* bufGetEGParams(AsnBuf* buf);
EGPublicKey* bufGetEGPublicKey(AsnBuf* buf);
EGPrivateKey* bufGetEGPrivateKey(AsnBuf* buf);
// A table of 32-bit numbers as SEQUENCE OF INTEGER. The reader takes at
// most 16 numbers (values must hold 16); a longer table is refused.
int bufPutTable(const int32_t* values, int32_t count, AsnBuf* buf);
int bufGetTable(AsnBuf* buf, int32_t* values, int32_t* count);

}  // extern "C"
