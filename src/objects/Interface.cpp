// The seam where the binding to the object host plugs in. Until the host binding and the two
// published objects exist in the module there is nothing to publish: both operations leave the
// host untouched, and the background processor's set-up and stop call them at their places.
#include "objects/Interface.h"

int32_t _SetupOvixInstance() { return 0; }

void _RemoveOvixInstance() {}
