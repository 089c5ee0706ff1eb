#include "util/signals.h"

#include <cstdio>
#include <tuple>

#include "support.h"

namespace velmora {
namespace {

// In a child, which the signal is to end.
TEST(SignalHold, OnlyTheOutermostHoldLetsTheSignalAct) {
    EXPECT_EXIT(
        {
            SignalHold outer;
            {
                SignalHold inner;
                std::ignore = std::raise(SIGTERM);
                std::ignore = std::raise(SIGINT);
            }
            const auto stop = signals::check();
            if (!stop && stop.error().is(std::errc::interrupted)) {
                std::ignore = std::fputs("held", stderr);
            }
        },
        testing::KilledBySignal(SIGTERM), "^held$");
}

}  // namespace
}  // namespace velmora
