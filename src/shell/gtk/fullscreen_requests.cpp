// Full-screen requests and the desktop's answers, apart from any window.
#include "shell/gtk/fullscreen_requests.h"

namespace trovela::gtk {

void FullscreenRequests::request(bool on) {
  _fullscreen = on;
  _unanswered = true;
  _sent_again = false;
  send_now_or_after_the_frame();
}

// Weston drops a state request that reaches it after the window acknowledged an answer but before
// the frame that applies it: it compares the request with the state of the last frame and finds
// nothing to do. So from a report until that frame is out, a request waits. (An X window manager
// takes requests in order.)
void FullscreenRequests::send_now_or_after_the_frame() {
  if (_frame_awaited) {
    _send_waits = true;
  } else {
    _desktop.send(_fullscreen);
  }
}

bool FullscreenRequests::reported(bool on) {
  if (!_frame_awaited) _frame_awaited = _desktop.wait_for_the_next_frame();
  if (on != _fullscreen && _unanswered && !_sent_again) {
    // The answer to an earlier request that the last one overtook (which the desktop may have
    // dropped): the last request stands and goes once more after this answer's frame.
    _sent_again = true;
    send_now_or_after_the_frame();
    return false;
  }
  // The answer, or the desktop's own decision (it refused, or the user changed it there).
  _fullscreen = on;
  _unanswered = false;
  _send_waits = false;
  return true;
}

void FullscreenRequests::frame_sent() {
  _frame_awaited = false;
  if (_send_waits) {
    _send_waits = false;
    _desktop.send(_fullscreen);
  }
}

}  // namespace trovela::gtk
