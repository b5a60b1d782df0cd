// Ctrl-C (SIGINT) and SIGTERM during play: the first asks play to stop and
// report what played; a second ends the program at once, removing the
// unfinished output's temporary. Once play has reported, the program ends
// by the same signal with its default action, so that the calling shell
// sees it (130, 143).
#pragma once

#include <string>

namespace picture_events_tool {

class InterruptWatch {
 public:
  // Installs the handlers; the earlier ones come back at destruction.
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // The first signal received, 0 before any.
  static int Received();
  // Readable once a signal was received (-1 when it could not be made).
  int CancelFd() const;
  // The file a second signal removes before the program ends ("" none).
  void SetTemporary(const std::string& path);
};

// The name of a signal, e.g. "SIGINT".
std::string SignalName(int signal);

// After play reported: ends the program by the signal it received, with
// that signal's default action. Returns when none was received.
void EndByReceivedSignal();

}  // namespace picture_events_tool
