// Which vector instruction sets the expression kernels may use.
//
// The kernels with hand-vectorised or target-compiled loops ask allowed()
// once per call and take the widest road it permits. allowed() is what the
// processor has (probed once), lowered by cap(): tests cap it so that one
// machine runs every road and checks each against the others. The cap is
// process-wide; the roads give identical results, so changing it while
// queries run only changes their speed.
#pragma once

namespace quorlix::expr::vector_level {

enum class Level : int {
  Plain = 0,   // the compiler's baseline for the target (SSE2 on x86-64)
  Avx2 = 1,    // AVX2
  Avx512 = 2,  // AVX-512 F, DQ and VL
};

// What this processor supports.
Level available();
// available(), lowered to the cap.
Level allowed();
// Sets the cap (Level::Avx512 lifts it).
void cap(Level level);

}  // namespace quorlix::expr::vector_level
