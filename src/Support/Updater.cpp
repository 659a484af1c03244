#include "Support/Updater.h"

namespace mira {

Updater& Updater::shared() {
    static Updater* updater = new Updater;  // lives until the process ends
    return *updater;
}

}  // namespace mira
