// The desktop application: the process entry after the native-host test, the GTK application
// with single-instance handling, the "main" and "migration" windows with their web views, the
// "quillstep:" scheme that serves the embedded front end and the file bytes, the script bridge
// of the desktop commands, and the exit sequence that stops the backend before the process ends.
#pragma once

namespace quill::desktop {

// Runs the windowed application; the process exit code.
int app_run(int argc, char** argv);

} // namespace quill::desktop
