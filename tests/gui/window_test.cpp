// The launcher window as a window: frame, title, icon and placement; the colour-key shape; dragging
// inside the move box by hand.
#include <gtest/gtest.h>

#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include "app/qt/window_shape.h"
#include "tests/gui/gui_support.h"

namespace gui_test {
namespace {

TEST(WindowFrame, FramelessTitledWithIconAndCentredAtTheAskedSize) {
  ShownWindow shown;
  EXPECT_TRUE(shown.window.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(shown.window.windowTitle(), "Virelda Launcher");
  EXPECT_FALSE(shown.window.windowIcon().isNull());

  const QRect area = shown.window.screen()->availableGeometry();
  struct Case {
    int width, height;
  };
  for (const Case c : {Case{640, 480}, Case{801, 603}, Case{2000, 1500}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    shown.window.ResizeAndCentre(c.width, c.height);
    ASSERT_TRUE(WaitUntil([&] { return shown.window.size() == QSize(c.width, c.height); }, 5000));
    // Divisions round toward zero, also for a window larger than the screen.
    EXPECT_EQ(shown.window.pos(), QPoint(area.x() + (area.width() - c.width) / 2,
                                         area.y() + (area.height() - c.height) / 2));
  }
}

TEST(WindowFrame, TimerQuitAndCloseReachTheController) {
  ShownWindow shown;
  // Status timer: ticks while started, none after it stopped.
  shown.window.StartStatusTimer(20);
  EXPECT_TRUE(WaitUntil([&] { return shown.events.ticks >= 3; }, 5000));
  shown.window.StopStatusTimer();
  QTest::qWait(30);
  const int ticks = shown.events.ticks;
  QTest::qWait(200);
  EXPECT_EQ(shown.events.ticks, ticks);

  // Closing by other means than the page asks the controller and leaves the window open.
  EXPECT_FALSE(shown.window.close());
  EXPECT_EQ(shown.events.closes, 1);
  EXPECT_TRUE(shown.window.isVisible());

  // PostQuit ends the running event loop with the given code once control returns to it.
  shown.window.PostQuit(7);
  EXPECT_EQ(QApplication::exec(), 7);

  // A local document that does not exist is not handed over.
  EXPECT_FALSE(shown.window.OpenExternal("/nonexistent/virelda/manual.pdf"));
}

TEST(WindowShape, KeyColourPixelsAreLeftOutOfTheShape) {
  struct Case {
    const char* what;
    std::vector<QRect> kept;   // painted in another colour on a key-coloured image
    std::vector<QRect> holes;  // then painted in the key colour again
    QRegion expected;
  };
  const QRect all(0, 0, 40, 30);
  const Case cases[] = {
      {"only the key colour: nothing kept", {}, {}, QRegion()},
      {"no key colour: everything kept", {all}, {}, QRegion(all)},
      {"one block", {QRect(5, 6, 10, 4)}, {}, QRegion(5, 6, 10, 4)},
      {"two blocks side by side and one below",
       {QRect(0, 0, 3, 3), QRect(10, 0, 5, 3), QRect(2, 20, 38, 10)},
       {},
       QRegion(0, 0, 3, 3) + QRegion(10, 0, 5, 3) + QRegion(2, 20, 38, 10)},
      {"a ring around a hole", {all}, {QRect(10, 10, 5, 5)}, QRegion(all) - QRegion(10, 10, 5, 5)},
      {"a single key pixel in the last column",
       {all},
       {QRect(39, 29, 1, 1)},
       QRegion(all) - QRegion(39, 29, 1, 1)},
  };
  const QRgb key = 0xFF00FF;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QImage image(all.size(), QImage::Format_RGB32);
    image.fill(QColor(0xFF, 0x00, 0xFF));
    {
      QPainter painter(&image);
      for (const QRect& r : c.kept)
        painter.fillRect(r, QColor(0xFF, 0x00, 0xFE));  // one step from the key
      for (const QRect& r : c.holes) painter.fillRect(r, QColor(0xFF, 0x00, 0xFF));
    }
    EXPECT_EQ(app::qt::ShapeWithoutColour(image, key), c.expected);
  }
  // Alpha does not take part in the comparison.
  QImage translucent(4, 4, QImage::Format_ARGB32);
  translucent.fill(qRgba(0xFF, 0x00, 0xFF, 0x10));
  EXPECT_TRUE(app::qt::ShapeWithoutColour(translucent, key).isEmpty());
}

// The see-through sample page as a player sees it: around its card every pixel is the key colour
// (the flags the page carries stay out of sight), and no pixel anywhere is a blend of the key
// colour with the card's browns, which the colour key would leave as pink specks on the desktop.
TEST(WindowShape, SeeThroughSamplePageShowsNothingBesideItsCard) {
  ShownWindow shown;
  shown.window.ResizeAndCentre(640, 420);
  const std::string page =
      "file://" + std::string(VIRELDA_SOURCE_DIR) + "/resources/start_pages/single.html";
  ASSERT_TRUE(shown.Load(page));
  QTest::qWait(500);
  const QImage image = shown.window.View()->grab().toImage();
  image.save(QString::fromStdString(ArtefactPath("sample_single.png")));
  ASSERT_EQ(image.size(), QSize(640, 420));
  const QRect card(20, 20, 600, 380);  // the page's #card
  int besideCard = 0;
  int pink = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb c = image.pixel(x, y);
      if ((c & 0xFFFFFF) == 0xFF00FFu) continue;
      if (!card.contains(x, y)) ++besideCard;
      if (qRed(c) > 120 && qBlue(c) > 90 && qGreen(c) < 90) ++pink;
    }
  }
  EXPECT_EQ(besideCard, 0);
  EXPECT_EQ(pink, 0);
}

TEST(WindowShape, TransparencyColourShapesTheShownPageAndFollowsItsChanges) {
  ShownWindow shown;
  shown.window.ResizeAndCentre(400, 300);
  shown.window.ShowErrorPage(
      "<html><body style='margin:0;background:rgb(255,0,255)'>"
      "<div id=box "
      "style='position:absolute;left:20px;top:30px;width:100px;height:50px;background:#fff'></div>"
      "</body></html>");
  ASSERT_TRUE(WaitUntil([&] { return shown.events.LastTopCompletion() != nullptr; }));
  QTest::qWait(300);
  SaveScreenshot(shown.window, "shape_page.png");

  shown.window.SetTransparencyColor(0xFF00FF);
  ASSERT_TRUE(WaitUntil([&] { return shown.window.mask() == QRegion(20, 30, 100, 50); }, 10000))
      << shown.window.mask().boundingRect().x() << "," << shown.window.mask().boundingRect().y()
      << " " << shown.window.mask().boundingRect().width() << "x"
      << shown.window.mask().boundingRect().height();

  // On the display, the key colour's pixels show what lies under the window.
  QTest::qWait(200);
  const QImage screen = shown.window.screen()->grabWindow(0).toImage();
  const QPoint origin = shown.window.pos();
  screen.copy(QRect(origin, shown.window.size()))
      .save(QString::fromStdString(ArtefactPath("shape_on_screen.png")));
  EXPECT_EQ(screen.pixel(origin + QPoint(25, 35)) & 0xFFFFFF, 0xFFFFFFu);
  EXPECT_NE(screen.pixel(origin + QPoint(5, 5)) & 0xFFFFFF, 0xFF00FFu);
  EXPECT_NE(screen.pixel(origin + QPoint(300, 200)) & 0xFFFFFF, 0xFF00FFu);

  // The page changes: the shape follows without being asked.
  RunJs(shown.window,
        "var b=document.getElementById('box'); b.style.left='200px'; b.style.top='100px'; ''");
  EXPECT_TRUE(WaitUntil([&] { return shown.window.mask() == QRegion(200, 100, 100, 50); }, 10000));

  shown.window.SetTransparencyColor(std::nullopt);
  EXPECT_TRUE(shown.window.mask().isEmpty());
}

class WindowDrag : public ::testing::Test {
 public:
  void SetUp() override {
    shown_.window.ShowErrorPage(
        "<html><body style='margin:0;background:#246'>drag me</body></html>");
    ASSERT_TRUE(WaitUntil([&] { return shown_.events.LastTopCompletion() != nullptr; }));
    shown_.window.SetMoveBox({0, 0, 800, 40});
    shown_.window.StartStatusTimer(20);
  }
  // A mouse event at a screen point, the way the display delivers it; the pointer is put there
  // too, so that the status timer sees the same cursor.
  void Send(QEvent::Type type, QPoint global, Qt::MouseButtons buttons) {
    QCursor::setPos(global);
    QWidget* target = shown_.RenderWidget();
    const QPointF local = target->mapFromGlobal(global);
    QMouseEvent event(type, local, local, global,
                      type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                      Qt::NoModifier);
    QApplication::sendEvent(target, &event);
  }
  QPoint Origin() const { return shown_.window.pos(); }

  ShownWindow shown_;
};

TEST_F(WindowDrag, PressInsideTheMoveBoxDragsByTheCursorsDisplacement) {
  struct Case {
    const char* what;
    QPoint press;  // relative to the window
    bool drags;
  };
  const Case cases[] = {
      {"inside", {100, 20}, true},
      {"below the box", {100, 100}, false},
      {"on the box's bottom edge (strictly inside only)", {100, 40}, false},
      {"on the box's left edge", {0, 20}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    shown_.window.ResizeAndCentre(800, 602);
    const QPoint start = Origin();
    const QPoint press = start + c.press;
    Send(QEvent::MouseButtonPress, press, Qt::LeftButton);
    Send(QEvent::MouseMove, press + QPoint(37, 23), Qt::LeftButton);
    Send(QEvent::MouseMove, press + QPoint(-15, 61), Qt::LeftButton);
    QTest::qWait(100);  // status ticks in between must not add anything
    EXPECT_EQ(Origin(), c.drags ? start + QPoint(-15, 61) : start);
    Send(QEvent::MouseButtonRelease, press + QPoint(-15, 61), Qt::NoButton);
    Send(QEvent::MouseMove, press + QPoint(90, 90), Qt::NoButton);
    EXPECT_EQ(Origin(), c.drags ? start + QPoint(-15, 61) : start);
  }
}

TEST_F(WindowDrag, WindowKeepsUpWhenTheCursorLeavesIt) {
  const QPoint start = Origin();
  const QPoint press = start + QPoint(400, 10);
  Send(QEvent::MouseButtonPress, press, Qt::LeftButton);
  // The cursor leaves the window without an event reaching it: the status timer follows it.
  QCursor::setPos(press + QPoint(-300, -200));
  EXPECT_TRUE(WaitUntil([&] { return Origin() == start + QPoint(-300, -200); }, 5000))
      << Origin().x() << "," << Origin().y();
  SaveScreenshot(shown_.window, "dragged.png");
  Send(QEvent::MouseButtonRelease, press + QPoint(-300, -200), Qt::NoButton);
  QCursor::setPos(press);
  QTest::qWait(100);
  EXPECT_EQ(Origin(), start + QPoint(-300, -200));
}

}  // namespace
}  // namespace gui_test
