// Posting to the UI thread through Qt's queued calls.
#pragma once
#include <memory>

#include "app/logic/ui_post.h"

class QObject;

namespace vantrel::app::ui {

// UiPostChannel posts functions to the thread of its context object (the UI thread), queued,
// so posts from one thread run in the order made. A burst of posts reaches the event loop as
// one queued call per pass; passes come at most 20 times a second, and each runs posts for a
// few milliseconds at most before the loop paints and handles input again. Once closed — the
// window closes it before it goes — later posts are dropped, and so are those still waiting.
// The functions it hands out may outlive the channel.
class UiPostChannel {
 public:
  explicit UiPostChannel(QObject* context);
  ~UiPostChannel();
  UiPostChannel(const UiPostChannel&) = delete;
  UiPostChannel& operator=(const UiPostChannel&) = delete;

  UiPost poster() const;
  // Drops every later post; waits for a post being made on another thread to finish.
  void close();

 private:
  struct Target;
  std::shared_ptr<Target> target_;
};

}  // namespace vantrel::app::ui
