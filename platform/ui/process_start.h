// What the UI engine needs of the process before the process starts its first thread.
#pragma once

namespace platform::ui {

// Call at the very start of main(), while the process has one thread (it sets an environment
// variable). The web engine then draws its pages without compositing, unless the environment
// already says whether it should.
void PrepareUiProcess();

}  // namespace platform::ui
