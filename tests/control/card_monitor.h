// The smart-card monitor that kivControlInit starts lives as long as the
// process; it may also end by itself (no pcscd). Test programs stop and join
// it before they exit, so that no thread is left unjoined at the end.
#pragma once

#include <gtest/gtest.h>

#include "client/client.h"
#include "control/control.h"
#include "rdd/rdd.h"
#include "rdd/scard.h"

namespace zeltest {

inline void stop_card_monitor() {
  if (KivCtx* c = zel::control_ctx()) kivSmartCardStopThread(kivRDDGetSmartCard(kivClientGetRDD(c)));
}

class CardMonitorStop : public testing::Environment {
 public:
  void TearDown() override { stop_card_monitor(); }
};

// Registered once per program that includes this header.
inline testing::Environment* const card_monitor_stop = testing::AddGlobalTestEnvironment(new CardMonitorStop);

}  // namespace zeltest
