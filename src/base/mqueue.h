// Fixed-pool message mailboxes of the kernel-style layer. A box makes its
// nodes once; they circulate: mq_get takes a free node, the sender fills it
// and mq_sends it, a receiver mq_receives it, reads it and gives it back with
// mq_put. A box may have several senders, receivers and getters; its mutex is
// a leaf lock.
//
// mq_send and mq_receive share their names with the C library's POSIX
// message-queue calls. The library is linked with -Bsymbolic, so its own calls
// reach these; do not include <mqueue.h> in the same unit.
#pragma once

#include <cstdint>

#include "base/intr.h"

extern "C" {

struct mq_node {
  void* msg;       // the node's message storage, or what the sender puts there
  intptr_t aux;    // a word for the users
  mq_node* next;   // link in the pending or the free list
  intptr_t spare;
};

struct mq_box {
  shim_mutex mutex;
  shim_cv recv_cv;  // receivers wait here for a pending node
  shim_cv get_cv;   // getters wait here for a free node
  int count;        // nodes made
  mq_node* pending_first;
  mq_node* pending_last;
  mq_node* free_first;
  uint8_t recv_waiting;
  uint8_t get_waiting;
  uint8_t receivers_waiting;
  uint8_t getters_waiting;
  mq_node* nodes;  // the nodes, in one block
};

typedef void (*mq_node_init)(mq_node* node);

// A box of count nodes, each zero-filled and handed to init when it is not
// null; further arguments are ignored. Null when memory runs out.
mq_box* mq_create(int count, mq_node_init init, ...);
// Frees a box that nobody uses any more, with its nodes (null is ignored);
// what the nodes' msg fields point to belongs to the caller.
void mq_destroy(mq_box* box);
mq_node* mq_get(mq_box* box);
void mq_put(mq_box* box, mq_node* node);
// mode 0 appends; mode 2 frees every pending node and leaves node the only
// one pending; any other mode puts node at the front.
void mq_send(mq_box* box, mq_node* node, int mode);
mq_node* mq_receive(mq_box* box);
// The first pending node, waiting in steps of at most 1 ms until one is
// pending or the tick clock reaches when; null when none came.
mq_node* mq_receive_time(mq_box* box, const tick_time* when);

}  // extern "C"
