#pragma once

namespace linreg {

/// Makes SIGINT, SIGTERM and SIGHUP remove linreg's temporary files first, then end the process
/// as they would have (a shell sees 128 + N). A signal that whoever started linreg ignores
/// (nohup, a background job) stays ignored.
void removeTemporaryFilesOnSignals();

}  // namespace linreg
