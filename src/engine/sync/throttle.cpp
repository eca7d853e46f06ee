// The pause after a copied message that keeps the run-wide rates in bounds.
#include <algorithm>

#include "engine/run/constants.hpp"
#include "engine/run/logging.hpp"
#include "util/strfmt.hpp"
#include "engine/sync/tidewell.hpp"

namespace tidewell {

void Tidewell::_sleep_if_needed() {
  const double maxsleep = args.maxsleep && *args.maxsleep != 0 ? *args.maxsleep : MAX_SLEEP;
  const double elapsed = std::max(clock.now() - begin_transfer_time, 1e-09);
  double to_sleep = 0;

  // Each rate asks for the time by which the run is ahead of it.
  if (args.maxmessagespersecond && *args.maxmessagespersecond != 0)
    to_sleep = std::max(to_sleep, static_cast<double>(counters.nb_msg_transferred) / *args.maxmessagespersecond - elapsed);
  if (args.maxbytespersecond && *args.maxbytespersecond != 0) {
    const int64_t above = std::max<int64_t>(0, counters.total_bytes_transferred - args.maxbytesafter.value_or(0));
    to_sleep = std::max(to_sleep, static_cast<double>(above) / static_cast<double>(*args.maxbytespersecond) - elapsed);
  }

  // A rate near 0 asks for a pause beyond any clock (even infinite): the
  // line says the pause that is taken.
  to_sleep = std::min({to_sleep, maxsleep, LONGEST_WAIT});
  if (to_sleep > 0) {
    logger().info(util::strfmt("sleeping %.2fs", to_sleep));
    clock.sleep(to_sleep);
  }
}

}  // namespace tidewell
