// The terminal face's reading of page HTML: the text a browser would show.
#include <gtest/gtest.h>

#include "app/headless/terminal_text.h"

namespace {

using app::headless::PlainText;

TEST(TerminalText, ShowsWhatABrowserShows) {
  const struct {
    const char* html;
    const char* shown;
  } cases[] = {
      // Character references: named, decimal, hexadecimal, and the bare ones pages write.
      {"Asking the patch server what is new&hellip;", "Asking the patch server what is new\u2026"},
      {"&#10003; Nothing new today.", "\u2713 Nothing new today."},
      {"&#x2713;&#X2714; done", "\u2713\u2714 done"},
      {"a &lt;b&gt; &amp; &quot;c&quot; &apos;d&#39;", "a <b> & \"c\" 'd'"},
      {"v1&nbsp;&nbsp;&nbsp;ready", "v1 ready"},
      {"&#0; &#xD800; &#99999999999;", "\uFFFD \uFFFD \uFFFD"},
      {"&unknown; & &#; AT&T", "&unknown; & &#; AT&T"},
      {"&#10;line&#9;tab", "line tab"},
      // Tags: inline ones join, others separate; comments, scripts and styles are not text.
      {"<b>Up</b>dated <span class='x'>now</span>", "Updated now"},
      {"<table><td><center>(1/2)</center></td></table>", "(1/2)"},
      {"one<br>two<div>three</div>", "one two three"},
      {"a<!-- UPDATE_PORT : 4000 -- > -->b", "ab"},
      {"x<script>if (a < b && c > d) {}</script>y<style>p>q{}</style>z", "x y z"},
      {"<a title='1 > 0' href=\"x>y\">link</a>", "link"},
      {"1 < 2 and 3 <> 4", "1 < 2 and 3 <> 4"},
      // White space, controls and UTF-8 text.
      {"  caf\xC3\xA9 \t\r\n  bar \x01\x7F ", "caf\xC3\xA9 bar"},
      {"<p>unclosed", "unclosed"},
      {"<!-- never closed", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainText(c.html), c.shown) << c.html;
}

}  // namespace
