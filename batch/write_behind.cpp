#include "batch/write_behind.h"

namespace tessarin::batch {

write_behind::write_behind(corpus::writer &out)
    : out_(out), queue_(max_waiting, {nullptr, [this](job &j) {
                                        if (j.row) out_.add_binary(*j.row, j.paths);
                                        else out_.add_path(j.sha256, j.paths[0]);
                                      }, nullptr}) {}

}  // namespace tessarin::batch
