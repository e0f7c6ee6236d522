// The scripts the window puts into every document, and the one-way channel they report through.
//
// The channel is the page's console: the scripts write a line that starts with a fixed marker and
// carries a JSON array; the window reads such lines in QWebEnginePage::javaScriptConsoleMessage.
// A page can write the same lines itself, so what arrives is treated as page input: it can only
// announce a form body for the page's next navigation or the source of a frame, which the page
// could equally produce by posting a form or loading a frame. Nothing on this channel calls into
// the launcher.
//
// Threads: plain functions, any thread. Never throw.
#pragma once

#include <QString>

#include <optional>

#include "app/browser_host.h"

namespace app::qt {

// Upper bounds of what the channel accepts; longer reports are dropped. A frame's document is
// bounded as every page is (app::kMaxPageBytes).
inline constexpr qsizetype kMaxFormBodyBytes = 1 << 20;
inline constexpr qsizetype kMaxFrameSourceBytes = static_cast<qsizetype>(app::kMaxPageBytes);

// Runs at document creation in the page's own script world of every frame (the wrapper of
// HTMLFormElement.prototype.submit must be visible to the page's scripts). It
//  - reports the url-encoded body of every POST form just before it is submitted (submit events
//    that were not cancelled, and script calls of form.submit()), together with the action URL;
//  - removes window.external;
//  - in inner frames, reports the frame's URL and serialised document once it has loaded (a
//    document over kMaxFrameSourceBytes is reported with an empty source);
//  - in the top frame, reports a click on the element with the id "ButtonOK" or "ButtonCancel"
//    (or inside it) once the click has bubbled up to the document.
QString DocumentCreationScript();

struct FormReport {
  QString action;  // absolute URL the form posts to
  QString body;    // "name=value&..." with application/x-www-form-urlencoded escaping
};
struct FrameReport {
  QString url;
  QString source;
};

// Reads one console line; nullopt for anything that is not a well-formed report within the
// bounds above.
std::optional<FormReport> ReadFormReport(const QString& consoleLine);
std::optional<FrameReport> ReadFrameReport(const QString& consoleLine);
// The id of the clicked element: "ButtonOK" or "ButtonCancel".
std::optional<QString> ReadButtonReport(const QString& consoleLine);

// A JavaScript string literal (double-quoted) holding `text` exactly; safe to splice into a
// script whatever the text holds (quotes, backslashes, line separators, "</script>").
QString JsStringLiteral(const QString& text);

}  // namespace app::qt
