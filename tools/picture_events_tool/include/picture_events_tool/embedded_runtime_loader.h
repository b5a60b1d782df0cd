// The embedded DirectShow runtime, loaded into the program's process.
#pragma once

namespace picture_events_tool {

// Loads the embedded DirectShow runtime that the build puts beside this
// program, so its classes are registered with the COM runtime. Runs after the
// registry file is chosen. Throws ToolError.
void LoadEmbeddedRuntime();

}  // namespace picture_events_tool
