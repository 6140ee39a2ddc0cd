// The blend job: two weights, then every frame's records from units 1 and 2 to unit 3.
#include <cstddef>
#include <cstdint>
#include <span>

#include "blend/blend.h"
#include "blend/geometry.h"
#include "diag/diag.h"
#include "freeform/freeform.h"
#include "recio/recio.h"

namespace blend {

namespace {

using geometry::frames;
using geometry::records_per_frame;
using geometry::values_per_frame;
constexpr std::size_t values_per_record = geometry::values_per_record;

// Grids kept in record order (row by row, columns 1..12): the blend is element-wise, so the
// file layout serves as the memory layout and records move without reshuffling.
std::int16_t kap1[values_per_frame];
std::int16_t kap2[values_per_frame];
std::int16_t kap3[values_per_frame];

void read_grid(int unit, std::int16_t* grid) {
  for (std::size_t j = 0; j < records_per_frame; ++j)
    recio::read_record(unit, std::as_writable_bytes(std::span(grid + j * values_per_record,
                                                              values_per_record)),
                       sizeof(std::int16_t));
}

}  // namespace

void run_blend_job() {
  enable_flush_to_zero();
  float wt1 = 0.0f, wt2 = 0.0f;
  float* const weights[] = {&wt1, &wt2};
  freeform::free_form_read(-4, weights);

  for (int frame = 0; frame < frames; ++frame) {
    read_grid(1, kap1);
    read_grid(2, kap2);
    blend_elements(kap1, kap2, kap3, values_per_frame, wt1, wt2);
    for (std::size_t j = 0; j < records_per_frame; ++j)
      recio::write_record(3, std::as_bytes(std::span(kap3 + j * values_per_record,
                                                     values_per_record)),
                          sizeof(std::int16_t));
  }
  diag::request_exit(0);
}

}  // namespace blend
