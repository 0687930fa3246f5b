/*
 * Hands out one process-wide States, made on the first call; every later call returns the same
 * object.
 */
#include "app/state.h"

namespace app {

States& states() {
    static States s;
    return s;
}

}  // namespace app
