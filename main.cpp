/*
 * Starts diag with recio's callbacks, then runs the blend job.
 */
#include "blend/blend.h"
#include "diag/diag.h"
#include "recio/recio.h"

int main() {
  diag::start_up({recio::create_preconnected_units, recio::read_size_settings,
                  recio::close_units_at_exit, recio::unit_holds_file});
  // If this returns, main implicitly returns 0.
  blend::run_blend_job();
}
