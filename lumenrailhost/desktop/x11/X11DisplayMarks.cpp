/*
 * Records, reads and ages per-monitor marks kept as 32-bit CARDINAL properties on the root window,
 * each holding an owner window, the output, its CRTC and the screen size before. mark() makes the
 * owner window on first use, an input-only 1x1 child of the root tagged with the process id, and
 * then writes the words in MarkWord order. read() takes a property only when it has exactly
 * markWords 32-bit words. ownerAlive() asks the owner window for its tag to tell whether the run
 * that made a mark still holds its connection. mark() and unmark() swallow X11Error, while read()
 * lets it through.
 */
#include "desktop/x11/X11DisplayMarks.hpp"

#include <unistd.h>

#include "platform/CReply.hpp"

namespace lumenrail {

namespace {

// The owner window's property, and the root-window mark of each display
// (the prefix, then the monitor's name) with its words.
constexpr const char* kOwnerProperty = "_LUMENRAIL_OWNER";
constexpr const char* kMarkPrefix = "_LUMENRAIL_DISPLAY ";
// markWords is both the word count written and the only length read() accepts, so a property of
// any other length reads as no mark.
enum MarkWord : size_t { markOwner, markOutput, markCrtc, markBeforeW, markBeforeH, markBeforeMmW, markBeforeMmH, markWords };

// True only when the server reported no error for the checked request.
bool ok(xcb_connection_t* c, xcb_void_cookie_t cookie) { return ownReply(xcb_request_check(c, cookie)) == nullptr; }

}  // namespace

uint32_t X11DisplayMarks::ownerWindow() {
  // One owner window per object; 0 means none yet, so a failed attempt is tried again on the next
  // mark().
  if (owner_ != 0) return owner_;
  xcb_connection_t* c = display_->connection();
  const uint32_t window = xcb_generate_id(c);
  if (!ok(c, xcb_create_window_checked(c, 0, window, display_->root(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                                       XCB_COPY_FROM_PARENT, 0, nullptr))) {
    return 0;
  }
  // A window id is handed out again once its client is gone: the property
  // tells our owner window from a later client's window of the same id.
  const uint32_t pid = uint32_t(::getpid());
  // internAtom can throw; any failure returns 0, and the mark then carries owner 0.
  try {
    if (!ok(c, xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, window, display_->internAtom(kOwnerProperty),
                                           XCB_ATOM_CARDINAL, 32, 1, &pid))) {
      return 0;
    }
  } catch (const X11Error&) {
    return 0;
  }
  owner_ = window;
  return owner_;
}

uint32_t X11DisplayMarks::markAtom(uint32_t monitor) const {
  return display_->internAtom(kMarkPrefix + display_->atomName(monitor));
}

void X11DisplayMarks::mark(uint32_t monitor, uint32_t output, uint32_t crtc, const RandrScreen::ScreenSize& before) {
  try {
    // ownerWindow() may yield 0 here; the words still go out in MarkWord order.
    const uint32_t words[markWords] = {ownerWindow(),         output,                crtc,
                                       uint32_t(before.width), uint32_t(before.height), before.widthMm,
                                       before.heightMm};
    xcb_connection_t* c = display_->connection();
    // The result is ignored: a failed write leaves the monitor unmarked.
    ok(c, xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, display_->root(), markAtom(monitor),
                                      XCB_ATOM_CARDINAL, 32, markWords, words));
  } catch (const X11Error&) {
  }
}

void X11DisplayMarks::unmark(uint32_t monitor) {
  try {
    xcb_connection_t* c = display_->connection();
    ok(c, xcb_delete_property_checked(c, display_->root(), markAtom(monitor)));
  } catch (const X11Error&) {
  }
}

std::optional<X11DisplayMarks::Mark> X11DisplayMarks::read(uint32_t monitor) const {
  xcb_connection_t* c = display_->connection();
  const auto r = ownReply(xcb_get_property_reply(
      c, xcb_get_property(c, 0, display_->root(), markAtom(monitor), XCB_ATOM_CARDINAL, 0, markWords), nullptr));
  // A property of another type, format or length, such as another program's three-word property of
  // the same name, counts as no mark.
  if (r == nullptr || r->type != XCB_ATOM_CARDINAL || r->format != 32 || r->value_len != markWords) {
    return std::nullopt;
  }
  const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r.get()));
  return Mark{v[markOwner], v[markOutput], v[markCrtc],
              RandrScreen::ScreenSize{int32_t(v[markBeforeW]), int32_t(v[markBeforeH]), v[markBeforeMmW],
                                      v[markBeforeMmH]}};
}

bool X11DisplayMarks::ownerAlive(uint32_t window) const {
  xcb_connection_t* c = display_->connection();
  xcb_generic_error_t* error = nullptr;
  // The error is collected rather than dropped so that a destroyed window can be told apart from
  // other failures.
  const auto r = ownReply(xcb_get_property_reply(
      c, xcb_get_property(c, 0, window, display_->internAtom(kOwnerProperty), XCB_ATOM_CARDINAL, 0, 1), &error));
  const auto errorOwner = ownReply(error);
  const bool gone = error != nullptr && error->error_code == XCB_WINDOW;
  const bool exists = r != nullptr;
  const bool owned = exists && r->type == XCB_ATOM_CARDINAL && r->format == 32 && r->value_len == 1;
  if (owned) return true;
  // Owned means alive; BadWindow means dead; a reply without the tag means the id now belongs to
  // another client, so dead; any other error with no reply means alive.
  return !(gone || exists);
}

}  // namespace lumenrail
