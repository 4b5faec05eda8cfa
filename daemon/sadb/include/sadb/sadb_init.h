// The SA database's part in the daemon's start and stop. It has no stage of
// its own: stage "LP" calls init and finit, and the IKE stage's last step
// binds the engine with ike_init (declared with the engine's neighbours),
// which also starts the policy activator and the listeners of the policy and
// of the SA monitor; ike_finit stops them again.
#pragma once

namespace LPSADB {
// Loads the default driver policy into the kernel; the filter database's
// result (true when it was loaded).
[[nodiscard]] int init();
// Stops the policy listener (already gone after ike_finit) and frees every
// bundle and IKE SA record left in the storage without asking the kernel.
void finit();
// What the stop lets the SA database do before any stage stops: nothing.
void pre_finit();
}  // namespace LPSADB
