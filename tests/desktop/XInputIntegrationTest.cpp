/*
 * Runs the X11 input pieces against private X servers: posting through the XTest sink, pen samples
 * through the injector, key taps with a modifier, reading the active window's identity, finding
 * the window under a point, reading the server's keymap, following the screen size through RandR,
 * and building uinput devices. The X tests each start their own server fixture and skip when it
 * cannot run. They then watch the effects through XClient, a second connection that creates
 * windows, sets properties and queries pointer and key state. Because the server applies requests
 * on its own schedule, most checks poll with test::eventually instead of reading once.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "desktop/x11/XDesktopInput.hpp"
#include "desktop/x11/XScreenWatch.hpp"
#include "desktop/x11/XTestInputSink.hpp"
#include "input/AppIdentity.hpp"
#include "input/ForegroundAppWatcher.hpp"
#include "input/InputPermission.hpp"
#include "input/KeyComboInjector.hpp"
#include "input/PenInjector.hpp"
#include "input/UinputInputSink.hpp"
#include "input/XkbKeyboardLayout.hpp"
#include "platform/CReply.hpp"
#include "support/DummyXorgFixture.hpp"
#include "support/EventLog.hpp"
#include "support/Waiting.hpp"
#include "support/XServerFixture.hpp"

namespace lumenrail {
namespace {

// The test's own client of the private server: windows and properties set
// by hand (there is no window manager).
class XClient {
 public:
  // Every window and pointer query below uses the first screen of the connection setup and its
  // root.
  explicit XClient(const std::string& display) {
    conn = xcb_connect(display.c_str(), nullptr);
    screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  }
  ~XClient() { xcb_disconnect(conn); }

  // only_if_exists is 0, so the server creates the atom when it is new; a missing reply yields
  // atom 0.
  uint32_t atom(const char* name) {
    const auto r = ownReply(
        xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, static_cast<uint16_t>(strlen(name)), name), nullptr));
    const uint32_t a = r ? r->atom : 0;
    return a;
  }
  // Creates and maps a child of the root with the given event mask, then flushes, so the window
  // exists on the server before the caller sets focus or properties on it.
  uint32_t window(int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t events = 0) {
    const uint32_t id = xcb_generate_id(conn);
    const uint32_t values[] = {events};
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, id, screen->root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_EVENT_MASK, values);
    xcb_map_window(conn, id);
    xcb_flush(conn);
    return id;
  }
  // Replaces the property with 8-bit data, such as the NUL-separated WM_CLASS pairs, then syncs so
  // a reader on another connection sees the new value.
  void setString(uint32_t win, const char* prop, uint32_t type, const std::string& bytes) {
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, win, atom(prop), type, 8, static_cast<uint32_t>(bytes.size()),
                        bytes.data());
    sync();
  }
  // Same as setString but with 32-bit items, used for window ids and process ids.
  void setWords(uint32_t win, const char* prop, uint32_t type, std::vector<uint32_t> words) {
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, win, atom(prop), type, 32, static_cast<uint32_t>(words.size()),
                        words.data());
    sync();
  }
  // A GetInputFocus round trip: once its reply arrives, the server has handled every earlier
  // request on this connection.
  void sync() { ownReply(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr)); }
  // When the query fails, the zeroed reply reads as position 0,0 with no buttons or modifiers
  // down.
  xcb_query_pointer_reply_t pointer() {
    const auto r = ownReply(xcb_query_pointer_reply(conn, xcb_query_pointer(conn, screen->root), nullptr));
    xcb_query_pointer_reply_t out{};
    if (r) out = *r;
    return out;
  }
  // The next key press on our windows, waiting up to the test deadline.
  std::optional<xcb_key_press_event_t> nextKeyPress() {
    // The wait is in milliseconds: 10,000 ms in 50 ms steps, at most 200 rounds.
    const uint64_t until = 10'000;
    for (uint64_t waited = 0; waited < until; waited += 50) {
      // Drains every queued event; events that are not key presses are dropped, so key releases
      // never reach the caller.
      while (const auto e = ownReply(xcb_poll_for_event(conn))) {
        // The top bit of response_type marks events sent with SendEvent; masking it counts those
        // presses too.
        const bool press = (e->response_type & 0x7f) == XCB_KEY_PRESS;
        xcb_key_press_event_t copy{};
        if (press) std::memcpy(&copy, e.get(), sizeof copy);
        if (press) return copy;
      }
      // Sleeps on the connection's socket for up to 50 ms, waking early when more events arrive.
      pollfd fd{xcb_get_file_descriptor(conn), POLLIN, 0};
      ::poll(&fd, 1, 50);
    }
    return std::nullopt;
  }
  // Returns the first keysym column of one keycode, or 0 when the server lists none.
  uint32_t keysym(uint8_t keycode) {
    const auto r = ownReply(xcb_get_keyboard_mapping_reply(conn, xcb_get_keyboard_mapping(conn, keycode, 1), nullptr));
    uint32_t sym = 0;
    if (r && xcb_get_keyboard_mapping_keysyms_length(r.get()) > 0) sym = xcb_get_keyboard_mapping_keysyms(r.get())[0];
    return sym;
  }

  xcb_connection_t* conn = nullptr;
  xcb_screen_t* screen = nullptr;
};

// The XTest sink moves the pointer, presses and releases buttons, and lets go of held buttons when
// destroyed.
TEST(XTestSinkIntegration, MovesThePointerAndPressesButtons) {
  test::PrivateXServer x;
  if (!x.running()) GTEST_SKIP() << x.whyNot();
  EXPECT_TRUE(InputPermission::xtestPresent(x.display()));
  EXPECT_TRUE(InputPermission::mayPostInput(x.display()));
  test::EventLog log;
  // Opening the sink logs, exactly once, that pen-only data cannot pass through XTest.
  auto sink = XTestInputSink::open(x.display(), [&](const std::string& l) { log.add(l); });
  ASSERT_TRUE(sink);
  EXPECT_EQ(log.count("pen pressure, tilt and proximity cannot travel"), 1);
  XClient client(x.display());

  InputEvent move;
  // 300.4,200.6 must land at 300,201, so each coordinate is rounded to the nearest pixel, not
  // truncated.
  move.location = {300.4, 200.6};
  ASSERT_TRUE(sink->post(move));
  EXPECT_TRUE(test::eventually([&] {
    auto p = client.pointer();
    return p.root_x == 300 && p.root_y == 201;
  }));
  InputEvent down;
  down.kind = InputKind::buttonDown;
  // A press carries its own location; the check below shows the pointer moved there as well.
  down.location = {310, 210};
  ASSERT_TRUE(sink->post(down));
  EXPECT_TRUE(test::eventually([&] { return (client.pointer().mask & XCB_BUTTON_MASK_1) != 0; }));
  EXPECT_EQ(client.pointer().root_x, 310);
  InputEvent up = down;
  up.kind = InputKind::buttonUp;
  ASSERT_TRUE(sink->post(up));
  EXPECT_TRUE(test::eventually([&] { return (client.pointer().mask & XCB_BUTTON_MASK_1) == 0; }));
  // The right press is posted while the pointer is free and is left held on purpose, so the sink's
  // destruction has something to release.
  InputEvent right = down;
  right.button = MouseButton::right;
  ASSERT_TRUE(sink->post(right));
  EXPECT_TRUE(test::eventually([&] { return (client.pointer().mask & XCB_BUTTON_MASK_3) != 0; }));
  sink.reset();  // a sink that goes away lets go of what it pressed
  EXPECT_TRUE(test::eventually([&] { return (client.pointer().mask & XCB_BUTTON_MASK_3) == 0; }));
}

// Client samples through the injector to the X server: the barrel is button
// 3, and a pen that turns into a finger in contact, or whose client leaves
// in contact, leaves no button down.
TEST(XTestSinkIntegration, PenButtonsThroughTheInjectorAndNothingStaysDown) {
  // Pen samples go through PenInjector into the XTest sink, and the pressed buttons are read back
  // from the server.
  test::PrivateXServer x;
  if (!x.running()) GTEST_SKIP() << x.whyNot();
  auto sink = XTestInputSink::open(x.display());
  ASSERT_TRUE(sink);
  XClient client(x.display());
  PenInjector::Platform platform;
  platform.sink = sink;
  // A clock that stands still: no silence release however slow the machine.
  platform.now = [] { return uint64_t{1'000'000'000}; };
  platform.penRateHz = "0";
  auto pen = PenInjector::create([] { return Rect{0, 0, 640, 480}; }, [] { return std::optional<Size>(); }, nullptr,
                                 1, platform);
  const auto send = [&](Wire::PenTool tool, uint8_t flags) {
    // One pointer with id 1, sent as a single sample through submit.
    Wire::InputPointer p{1, tool, flags, 30000, 30000, 30000, 0, 0, 0};
    pen->submit({Wire::InputSample{0, {p}}});
  };
  // Only the three button bits are compared, so modifier state in the mask cannot affect the
  // checks.
  const auto buttons = [&] {
    return client.pointer().mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3);
  };
  constexpr uint8_t hover = Wire::PenFlag::inRange;
  constexpr uint8_t touch = Wire::PenFlag::inRange | Wire::PenFlag::inContact;
  // The barrel while hovering presses button 3 alone.
  send(Wire::PenTool::pen, hover | Wire::PenFlag::barrel);
  EXPECT_TRUE(test::eventually([&] { return buttons() == XCB_BUTTON_MASK_3; }));
  // Lifting the barrel, then touching, must leave button 1 alone down.
  send(Wire::PenTool::pen, hover);
  send(Wire::PenTool::pen, touch);
  EXPECT_TRUE(test::eventually([&] { return buttons() == XCB_BUTTON_MASK_1; }));
  // The same pointer changing from pen to finger while in contact must release button 1.
  send(Wire::PenTool::finger, touch);
  EXPECT_TRUE(test::eventually([&] { return buttons() == 0; }));
  send(Wire::PenTool::pen, touch);
  EXPECT_TRUE(test::eventually([&] { return buttons() == XCB_BUTTON_MASK_1; }));
  pen->releaseAndClose();  // the client left in contact
  EXPECT_TRUE(test::eventually([&] { return buttons() == 0; }));
}

TEST(XTestSinkIntegration, KeyTapReachesTheFocusedWindowWithItsKeysymAndModifier) {
  test::PrivateXServer x;
  if (!x.running()) GTEST_SKIP() << x.whyNot();
  XClient client(x.display());
  // The window asks for key presses and takes the focus, so the XTest keys are delivered to it;
  // sync makes the focus change land before anything is posted.
  const uint32_t win = client.window(0, 0, 200, 200, XCB_EVENT_MASK_KEY_PRESS);
  xcb_set_input_focus(client.conn, XCB_INPUT_FOCUS_POINTER_ROOT, win, XCB_CURRENT_TIME);
  client.sync();
  auto sink = XTestInputSink::open(x.display());
  ASSERT_TRUE(sink);

  InputEvent key;
  key.kind = InputKind::keyDown;
  key.keyCode = 0;  // the A position
  ASSERT_TRUE(sink->post(key));
  key.kind = InputKind::keyUp;
  ASSERT_TRUE(sink->post(key));
  // Only the press comes back; nextKeyPress skips the release.
  auto press = client.nextKeyPress();
  ASSERT_TRUE(press);
  EXPECT_EQ(client.keysym(press->detail), 0x61u);  // a
  EXPECT_EQ(press->state & XCB_MOD_MASK_CONTROL, 0);

  // ctrl+C: Control goes down first, then C carries it.
  key.keyCode = 8;
  // With this flag the sink presses Control before C, as the two presses read below show.
  key.flags = 0x100000;
  key.kind = InputKind::keyDown;
  ASSERT_TRUE(sink->post(key));
  key.kind = InputKind::keyUp;
  ASSERT_TRUE(sink->post(key));
  press = client.nextKeyPress();
  ASSERT_TRUE(press);
  EXPECT_EQ(client.keysym(press->detail), 0xffe3u);  // Control_L
  press = client.nextKeyPress();
  ASSERT_TRUE(press);
  EXPECT_EQ(client.keysym(press->detail), 0x63u);  // c
  EXPECT_NE(press->state & XCB_MOD_MASK_CONTROL, 0);
  // Once the tap is over Control must be released; the pointer query's mask carries modifier state
  // as well as buttons.
  EXPECT_TRUE(test::eventually([&] { return (client.pointer().mask & XCB_MOD_MASK_CONTROL) == 0; }));
}

// The foreground source reads _NET_ACTIVE_WINDOW on the root and names the app from the window's
// properties.
TEST(XForegroundIntegration, ReadsTheActiveWindowsIdentity) {
  test::PrivateXServer x;
  if (!x.running()) GTEST_SKIP() << x.whyNot();
  XClient client(x.display());
  const uint32_t gimp = client.window(0, 0, 100, 100);
  const uint32_t krita = client.window(50, 50, 100, 100);
  // WM_CLASS holds two NUL-terminated strings, instance then class; the explicit length keeps the
  // embedded NULs, and the id read back is the class, "Gimp-2.10".
  client.setString(gimp, "WM_CLASS", XCB_ATOM_STRING, std::string("gimp-2.10\0Gimp-2.10\0", 20));
  client.setString(krita, "WM_CLASS", XCB_ATOM_STRING, std::string("krita\0krita\0", 12));
  // With a desktop-file property present, the id comes from it with ".desktop" dropped:
  // "org.kde.krita.desktop" gives "org.kde.krita".
  client.setString(krita, "_KDE_NET_WM_DESKTOP_FILE", client.atom("UTF8_STRING"), "org.kde.krita.desktop");
  const uint32_t root = client.screen->root;

  XForegroundSource source(x.display());
  // No active window property yet, so there is no frontmost app.
  EXPECT_EQ(source.frontmostAppId(), std::nullopt);
  client.setWords(root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, {gimp});
  EXPECT_EQ(source.frontmostAppId(), "Gimp-2.10");
  client.setWords(root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, {krita});
  EXPECT_EQ(source.frontmostAppId(), "org.kde.krita");

  test::EventLog changes;
  // The watcher gets its own source on a separate connection, shared through the pointer.
  auto shared = std::make_shared<XForegroundSource>(x.display());
  {
    ForegroundAppWatcher watcher(0.01, shared);
    watcher.onChange = [&](const std::string& s) { changes.add("[" + s + "]"); };
    watcher.start();
    // The first report is the window already active when the watcher starts.
    ASSERT_TRUE(changes.waitFor("[krita]"));
    client.setWords(root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, {gimp});
    ASSERT_TRUE(changes.waitFor("[gimp]"));
    // Window 0 means nothing is active, which is reported as an empty string.
    client.setWords(root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, {0});
    ASSERT_TRUE(changes.waitFor("[]"));
  }
  // The watcher is destroyed at the end of the block; the exact list shows one report per change,
  // with no repeats.
  EXPECT_EQ(changes.lines(), (std::vector<std::string>{"[krita]", "[gimp]", "[]"}));
}

TEST(XWindowActivatorIntegration, FindsTheTopmostWindowUnderAPointAndItsOwner) {
  test::PrivateXServer x;
  if (!x.running()) GTEST_SKIP() << x.whyNot();
  XClient client(x.display());
  const uint32_t below = client.window(0, 0, 400, 400);
  const uint32_t above = client.window(100, 100, 100, 100);
  const uint32_t nameless = client.window(600, 0, 100, 100);
  client.setWords(below, "_NET_WM_PID", XCB_ATOM_CARDINAL, {111});
  client.setWords(above, "_NET_WM_PID", XCB_ATOM_CARDINAL, {222});
  client.setString(above, "WM_CLASS", XCB_ATOM_STRING, std::string("krita\0Krita\0", 12));
  const uint32_t root = client.screen->root;
  // The stacking list is read bottom to top: at 150,150 both "below" and "above" cover the point,
  // and the later entry, "above", wins.
  client.setWords(root, "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW, {below, above, nameless});
  client.setWords(root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, {below});

  auto windows = XWindowActivator::open(x.display());
  ASSERT_TRUE(windows);
  const auto top = windows->windowAt({150, 150});
  ASSERT_TRUE(top);
  // The owner name comes from the class half of WM_CLASS, "Krita", and the pid from _NET_WM_PID.
  EXPECT_EQ(*top, (WindowActivator::AppWindow{above, 222, "Krita"}));
  EXPECT_EQ(windows->windowAt({20, 20})->pid, 111);
  // That window has no _NET_WM_PID, so no window is reported there.
  EXPECT_EQ(windows->windowAt({650, 50}), std::nullopt);  // names no process
  // No window covers this point.
  EXPECT_EQ(windows->windowAt({1000, 900}), std::nullopt);
  EXPECT_TRUE(windows->isActive(*windows->windowAt({20, 20})));
  EXPECT_FALSE(windows->isActive(*top));
  // The front window's owner follows _NET_ACTIVE_WINDOW, here "below" with pid 111.
  EXPECT_EQ(windows->frontWindowOwner(), 111);
  EXPECT_TRUE(windows->activate(*top));  // the request goes out; no manager acts on it here

  // The server's refresh rate must fall between 60 and 240 Hz; a display that cannot be opened
  // gives 60.
  const double hz = XDesktopInput::mainDisplayRefreshHz(x.display());
  EXPECT_GE(hz, 60.0);
  EXPECT_LE(hz, 240.0);
  EXPECT_EQ(XDesktopInput::mainDisplayRefreshHz(":99999"), 60.0);
}

TEST(XKeyboardLayoutIntegration, LayoutComesFromTheServersKeymap) {
  test::PrivateXServer x;
  if (!x.running()) GTEST_SKIP() << x.whyNot();
  auto source = XkbKeyboardLayout::desktopSource(x.display());
  EXPECT_TRUE(source->watches());
  const auto map = source->current();
  ASSERT_TRUE(map);
  // Characters map to the same key codes the sink takes: 'a' is 0, as in the key tap test, and '/'
  // is 44.
  EXPECT_EQ(map->keyCode(U'a', false), 0);
  EXPECT_EQ(map->keyCode(U'/', false), 44);
  EXPECT_FALSE(source->changed());
  // The process-wide lookup must return a map equal to the one the source built.
  EXPECT_EQ(KeyboardLayoutMap::current(x.display()), map);
  EXPECT_TRUE(KeyComboInjector::ensureAccessibility(false, x.display()));
}

// The sink's positions follow the screen as displays come and go.
TEST(XScreenWatchIntegration, SeesTheScreenGrowAndShrink) {
  test::DummyXorgServer x;
  if (!x.running()) GTEST_SKIP() << x.whyNot();
  auto watch = XScreenWatch::open(x.display());
  ASSERT_TRUE(watch);
  const Size start = watch->size();
  ASSERT_GT(start.width, 0);
  XClient other(x.display());
  // Grows the screen by 1280 pixels, then shrinks it back to the start size.
  for (const Size size : {Size{start.width + 1280, start.height}, start}) {
    // SetScreenSize takes the pixel size followed by a physical size in millimetres; the checked
    // request yields an error reply or null.
    const auto error = ownReply(xcb_request_check(
        other.conn, xcb_randr_set_screen_size_checked(other.conn, other.screen->root, uint16_t(size.width),
                                                      uint16_t(size.height), 500, 300)));
    ASSERT_EQ(error, nullptr);
    std::optional<Size> seen;
    EXPECT_TRUE(test::eventually([&] {
      // changed() yields a size only when a new one has arrived, so the last one seen is kept
      // across polls.
      if (auto changed = watch->changed()) seen = changed;
      return seen == size;
    })) << size.width;
    EXPECT_EQ(watch->size(), size);
  }
}

TEST(UinputSinkIntegration, CreatesTheThreeDevices) {
  // Skips unless /dev/uinput can be written and the sink can be opened.
  if (!InputPermission::uinputWritable()) GTEST_SKIP() << "/dev/uinput is absent or not writable here";
  std::string why;
  auto sink = UinputInputSink::open(Rect{0, 0, 1920, 1080}, &why);
  if (!sink) GTEST_SKIP() << why;
  // Each of the three devices must have a device node.
  for (auto d : {UinputEventPlanner::Device::tablet, UinputEventPlanner::Device::pointer,
                 UinputEventPlanner::Device::keyboard}) {
    EXPECT_FALSE(sink->devnode(d).empty());
  }
  InputEvent enter;
  enter.kind = InputKind::penEnter;
  enter.pen.emplace();
  EXPECT_TRUE(sink->post(enter));
  InputEvent rotate;
  rotate.kind = InputKind::rotate;
  // Rotation is refused by this sink: post returns false.
  EXPECT_FALSE(sink->post(rotate));
}

}  // namespace
}  // namespace lumenrail
