// Full-screen requests to the desktop and its answers: which state stands, when a request goes out,
// and when it goes once more. Plain C++: the window hands it two callables (send a request, wait
// for the next frame), so these rules are tested without a compositor.
#pragma once
#include <functional>

namespace trovela::gtk {

class FullscreenRequests {
 public:
  // The window's side, called on the GTK thread from inside the calls below.
  struct Desktop {
    // Sends the request for full screen (true) or a normal window (false) now.
    std::function<void(bool on)> send;
    // Starts waiting for the frame that applies the answer just reported. True while such a wait
    // runs (its end comes to frame_sent); false where requests may go at once.
    std::function<bool()> wait_for_the_next_frame;
  };

  explicit FullscreenRequests(Desktop desktop) : _desktop(std::move(desktop)) {}

  // The owner asks for a state: it stands until the desktop reports the state it chose.
  void request(bool on);
  // The desktop reported its state. True when the window takes it as its own (the answer, or the
  // desktop's own decision); false when it answers an earlier request that the last one
  // overtook, which then goes once more.
  bool reported(bool on);
  // The frame that applies the last report is out: a request that waited for it goes now.
  void frame_sent();
  // No frame will come any more (the window is gone): nothing waits for one.
  void stop_waiting() { _frame_awaited = false; }

  // The state last asked for, until the desktop reports one that answers no request of ours.
  bool is_fullscreen() const { return _fullscreen; }

 private:
  void send_now_or_after_the_frame();

  Desktop _desktop;
  bool _fullscreen = false;
  // The desktop has not yet reported the state last asked for; it was already sent a second time.
  bool _unanswered = false;
  bool _sent_again = false;
  // Between a report and the frame that applies it: the frame awaited, and the request waiting.
  bool _frame_awaited = false;
  bool _send_waits = false;
};

}  // namespace trovela::gtk
