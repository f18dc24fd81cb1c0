// How network and helper threads reach the UI thread.
#pragma once
#include <functional>

namespace vantrel::app {

// UiPost runs a function later on the UI thread. Posts made by one thread run in the order in
// which they were made; posts that arrive after the window is gone are dropped. The window
// supplies it (a queued call bound to an object it owns); tests supply a plain queue.
using UiPost = std::function<void(std::function<void()>)>;

}  // namespace vantrel::app
