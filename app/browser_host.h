// The launcher's window as the controller sees it, and the events the window reports back.
//
// Two faces implement BrowserHost: the Qt WebEngine window (app/qt) and the terminal face
// (app/headless). The controller implements BrowserEvents and reaches its window only through
// BrowserHost, and the user only through the platform::MessageBoxHost its face gives it (the
// window's Qt boxes, the terminal face's printed ones), so one controller drives both faces.
//
// Contract:
//  - Threads: every call in both directions happens on the user-interface thread (the Qt event
//    loop or the headless loop). The controller never calls the host from a worker thread.
//  - Ownership: the host does not own the events object; it must outlive the host's event loop.
//  - Re-entrance: a host may deliver an event while a host call is in progress only where noted
//    (Navigate may report OnBeforeNavigate before it returns).
//  - Texts are UTF-8; URLs are absolute ("http://", "https://", "file://", "action://").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace app {

// The largest page either face shows and binds, in bytes of its source. A larger page is not
// bound: the face reports it as OnNavigateError(url, kPageTooLargeStatus).
inline constexpr std::size_t kMaxPageBytes = std::size_t{4} << 20;
inline constexpr int kPageTooLargeStatus = -100000;

// A rectangle relative to the window's top-left corner; right and bottom are exclusive bounds.
struct WindowBox {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

class BrowserEvents {
 public:
  virtual ~BrowserEvents() = default;

  // Before any navigation of the page or one of its frames, including "action://" URLs and form
  // submissions. `post_data` is the url-encoded body of a posted form ("upsv=...&argu=..."), empty
  // when the navigation carries none. Answer true to cancel the navigation.
  virtual bool OnBeforeNavigate(const std::string& url, const std::string& post_data) = 0;

  // A load completed. `source` is the HTML of the document that loaded (for the top frame the
  // page the directives are read from); `top_frame` is false for an inner frame, whose load may
  // be reported before the top frame's own completion.
  virtual void OnNavigateComplete(const std::string& url, const std::string& source,
                                  bool top_frame) = 0;

  // A load failed (unreachable server, HTTP error status, broken frame, a page over
  // kMaxPageBytes). Cancelled navigations are not failures and are not reported. `status` is the
  // HTTP status, a negative network code, or kPageTooLargeStatus.
  virtual void OnNavigateError(const std::string& url, int status) = 0;

  // The status timer fired (see BrowserHost::StartStatusTimer).
  virtual void OnStatusTimer() = 0;

  // The Enter key was pressed in the window (the page did not consume it).
  virtual void OnEnterKey() = 0;

  // The user asked to close the window: by other means than the page's commands (window manager,
  // Ctrl-C in the terminal face) or by a click on the page's element with the id "ButtonCancel".
  // The controller runs its exit path.
  virtual void OnCloseRequest() = 0;

  // A command from an inner frame ("action://" or a posted form) was ignored because the page
  // holds a frame of another origin than its own; `url` is where the command went.
  virtual void OnForeignFrameCommand(const std::string& url) = 0;
};

class BrowserHost {
 public:
  virtual ~BrowserHost() = default;

  // Opens `url` in the top frame: no target frame, no headers, no post data.
  virtual void Navigate(const std::string& url) = 0;
  // Shows the built-in error page (the HTML the controller supplies through ErrorPageHtml()).
  virtual void ShowErrorPage(const std::string& html) = 0;
  // Stops the load in progress, if any.
  virtual void StopLoading() = 0;

  // Replaces the inner HTML of the element with this id in the current page; no effect when the
  // page has no such element.
  virtual void SetElementHtml(const std::string& id, const std::string& html) = 0;

  // Resizes the window to width x height and centres it on the screen.
  virtual void ResizeAndCentre(int width, int height) = 0;
  // The page's key colour (0xRRGGBB): pixels of exactly that colour become transparent in the
  // window's shape; nullopt makes the whole window opaque again.
  virtual void SetTransparencyColor(std::optional<std::uint32_t> rgb) = 0;
  // The area inside which pressing the left button and moving drags the window.
  virtual void SetMoveBox(const WindowBox& box) = 0;
  virtual void Minimize() = 0;
  virtual void Restore() = 0;

  // Starts the status timer with this period (a running timer only gets the new period) and stops
  // it. Ticks arrive as BrowserEvents::OnStatusTimer.
  virtual void StartStatusTimer(int period_ms) = 0;
  virtual void StopStatusTimer() = 0;

  // Ends the event loop once the current event has been handled; `exit_code` becomes the
  // process's exit status.
  virtual void PostQuit(int exit_code) = 0;

  // Opens a document or URL through the desktop's opener (never through a shell command line).
  // The terminal face prints it instead. Answers false when it could not be handed over.
  virtual bool OpenExternal(const std::string& target) = 0;
};

}  // namespace app
