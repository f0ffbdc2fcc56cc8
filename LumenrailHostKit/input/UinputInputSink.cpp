/*
 * Builds the three uinput devices with libevdev and posts planned writes to them under one lock.
 * Each post first asks the screen watch for a new X screen size, then has planner_ turn the event
 * into writes in the reused writes_ buffer, and hands each write to devices_. Destruction writes
 * planner_.releaseEverything() so nothing stays pressed once the devices go. Devices is an
 * interface, so tests can record the writes instead of creating real uinput nodes.
 */
#include "input/UinputInputSink.hpp"

#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input-event-codes.h>

#include <cstring>

#include "input/MacKeyCodes.hpp"

namespace lumenrail {

namespace {

struct EvdevDeleter {
  void operator()(libevdev* d) const { libevdev_free(d); }
};
using Evdev = std::unique_ptr<libevdev, EvdevDeleter>;

// Every device shares the virtual bus and vendorId; only the product id tells them apart.
Evdev newDevice(const char* name, int product) {
  Evdev dev(libevdev_new());
  libevdev_set_name(dev.get(), name);
  libevdev_set_id_bustype(dev.get(), BUS_VIRTUAL);
  libevdev_set_id_vendor(dev.get(), UinputInputSink::vendorId);
  libevdev_set_id_product(dev.get(), product);
  return dev;
}

// Sets the range and resolution for one absolute code; fuzz and flat stay zero.
void enableAbs(libevdev* dev, uint16_t code, int min, int max, int resolution) {
  input_absinfo info{};
  info.minimum = min;
  info.maximum = max;
  info.resolution = resolution;
  libevdev_enable_event_code(dev, EV_ABS, code, &info);
}

// The three libevdev uinput devices.
class LibevdevDevices final : public UinputInputSink::Devices {
 public:
  // Destroys each created uinput device; slots left null by a failed or pen-only make are skipped.
  ~LibevdevDevices() override {
    for (libevdev_uinput*& dev : devices_) {
      if (dev) libevdev_uinput_destroy(dev);
      dev = nullptr;
    }
  }

  bool make(bool penOnly, std::string* why) {
    Evdev tablet = newDevice("Lumenrail Pen", UinputInputSink::penProductId);
    // INPUT_PROP_DIRECT marks a tablet whose surface is the screen, so its positions are taken as
    // on-screen points.
    libevdev_enable_property(tablet.get(), INPUT_PROP_DIRECT);
    libevdev_enable_event_type(tablet.get(), EV_KEY);
    for (const uint16_t key : {BTN_TOOL_PEN, BTN_TOOL_RUBBER, BTN_TOUCH, BTN_STYLUS, BTN_STYLUS2}) {
      libevdev_enable_event_code(tablet.get(), EV_KEY, key, nullptr);
    }
    libevdev_enable_event_type(tablet.get(), EV_ABS);
    // 100 units per millimetre: a tablet about 33 cm across, whatever the
    // screen; X maps the range onto the screen anyway.
    enableAbs(tablet.get(), ABS_X, 0, UinputEventPlanner::axisMax, 100);
    enableAbs(tablet.get(), ABS_Y, 0, UinputEventPlanner::axisMax, 100);
    enableAbs(tablet.get(), ABS_PRESSURE, 0, UinputEventPlanner::pressureMax, 0);
    // Tilt is one unit per degree; evdev counts tilt resolution in units per radian, and about 57
    // degrees make one radian.
    enableAbs(tablet.get(), ABS_TILT_X, -UinputEventPlanner::tiltMaxDegrees, UinputEventPlanner::tiltMaxDegrees, 57);
    enableAbs(tablet.get(), ABS_TILT_Y, -UinputEventPlanner::tiltMaxDegrees, UinputEventPlanner::tiltMaxDegrees, 57);
    enableAbs(tablet.get(), ABS_Z, 0, UinputEventPlanner::rotationUnits - 1, 0);

    Evdev pointer = newDevice("Lumenrail Pointer", 2);
    libevdev_enable_event_type(pointer.get(), EV_KEY);
    libevdev_enable_event_code(pointer.get(), EV_KEY, BTN_LEFT, nullptr);
    libevdev_enable_event_code(pointer.get(), EV_KEY, BTN_RIGHT, nullptr);
    libevdev_enable_event_type(pointer.get(), EV_ABS);
    enableAbs(pointer.get(), ABS_X, 0, UinputEventPlanner::axisMax, 0);
    enableAbs(pointer.get(), ABS_Y, 0, UinputEventPlanner::axisMax, 0);
    libevdev_enable_event_type(pointer.get(), EV_REL);
    for (const uint16_t rel : {REL_WHEEL, REL_HWHEEL, REL_WHEEL_HI_RES, REL_HWHEEL_HI_RES}) {
      libevdev_enable_event_code(pointer.get(), EV_REL, rel, nullptr);
    }

    Evdev keyboard = newDevice("Lumenrail Keyboard", 3);
    libevdev_enable_event_type(keyboard.get(), EV_KEY);
    // Only codes MacKeyCodes can map are enabled, so the keyboard advertises just the keys it can
    // press.
    for (uint16_t mac = 0; mac < 128; ++mac) {
      const auto code = MacKeyCodes::toEvdev(mac);
      if (code) libevdev_enable_event_code(keyboard.get(), EV_KEY, *code, nullptr);
    }

    // The array follows Device's order (tablet, pointer, keyboard), which write() and devnode()
    // use as indexes. With penOnly only the tablet is created, and the other slots stay null.
    libevdev* templates[3] = {tablet.get(), pointer.get(), keyboard.get()};
    for (int i = 0; i < (penOnly ? 1 : 3); ++i) {
      // In managed mode libevdev opens /dev/uinput itself; a failure returns a negative errno in
      // rc.
      const int rc = libevdev_uinput_create_from_device(templates[i], LIBEVDEV_UINPUT_OPEN_MANAGED, &devices_[i]);
      if (rc != 0) {
        if (why) *why = std::string("cannot create uinput device: ") + std::strerror(-rc);
        return false;  // the destructor removes the devices made so far
      }
    }
    return true;
  }

  bool write(UinputEventPlanner::Device device, uint16_t type, uint16_t code, int32_t value) override {
    libevdev_uinput* dev = devices_[static_cast<int>(device)];
    // A slot that was never created reports failure, so a pen-only sink returns false for pointer
    // and keyboard events.
    return dev && libevdev_uinput_write_event(dev, type, code, value) == 0;
  }

  std::string devnode(UinputEventPlanner::Device device) const override {
    libevdev_uinput* dev = devices_[static_cast<int>(device)];
    const char* node = dev ? libevdev_uinput_get_devnode(dev) : nullptr;
    return node ? node : "";
  }

 private:
  libevdev_uinput* devices_[3] = {nullptr, nullptr, nullptr};
};

}  // namespace

std::unique_ptr<UinputInputSink::Devices> UinputInputSink::makeDevices(std::string* why, bool penOnly) {
  auto devices = std::make_unique<LibevdevDevices>();
  // A failed make leaves the devices it already made inside the object, and its destructor removes
  // them as it is dropped here.
  if (!devices->make(penOnly, why)) return nullptr;
  return devices;
}

UinputInputSink::UinputInputSink(std::unique_ptr<Devices> devices, Size screen, std::unique_ptr<ScreenWatch> watch,
                                 Log::Sink log)
    : planner_(screen), devices_(std::move(devices)), watch_(std::move(watch)), log_(std::move(log)) {}

std::shared_ptr<UinputInputSink> UinputInputSink::create(std::unique_ptr<Devices> devices, Size screen,
                                                         std::unique_ptr<ScreenWatch> watch, Log::Sink log) {
  // The constructor is private, so make_shared cannot reach it; the sink is built with new and
  // wrapped in shared_ptr.
  return std::shared_ptr<UinputInputSink>(
      new UinputInputSink(std::move(devices), screen, std::move(watch), std::move(log)));
}

std::shared_ptr<UinputInputSink> UinputInputSink::open(Rect desktop, std::string* why, Log::Sink log) {
  auto devices = makeDevices(why);
  if (!devices) return nullptr;
  // There is no screen watch, so the planner keeps the desktop's size for the sink's whole life.
  return create(std::move(devices), Size{desktop.width, desktop.height}, nullptr, std::move(log));
}

std::shared_ptr<UinputInputSink> UinputInputSink::openPen(Rect area, std::string* why, Log::Sink log) {
  auto devices = makeDevices(why, true);
  if (!devices) return nullptr;
  auto sink = create(std::move(devices), Size{area.width, area.height}, nullptr, std::move(log));
  // setArea moves the axes' origin to the area's top left; with no watch, nothing resets it.
  sink->setArea(area);
  return sink;
}

UinputInputSink::~UinputInputSink() {
  // The lock keeps any post from running while the release goes out. The release is written before
  // devices_ is destroyed with the other members.
  std::lock_guard guard(lock_);
  if (devices_) write(planner_.releaseEverything());
}

bool UinputInputSink::write(const std::vector<UinputEventPlanner::Write>& writes) {
  bool ok = true;
  for (const auto& w : writes) {
    // A failed write does not stop the rest of the list, so later frames and their releases still
    // go out. The result says whether every write succeeded.
    if (!devices_->write(w.device, w.type, w.code, w.value)) ok = false;
  }
  return ok;
}

// Called with lock_ held, before each post and screen(). changed() does not block, so this is only
// a check when nothing changed. setScreen also resets any area to the whole screen.
void UinputInputSink::followScreen() {
  if (!watch_) return;
  const std::optional<Size> size = watch_->changed();
  if (!size) return;
  planner_.setScreen(*size);
  if (log_) {
    log_("X screen now " + std::to_string(static_cast<int64_t>(size->width)) + "x" +
         std::to_string(static_cast<int64_t>(size->height)) + " — uinput positions follow it");
  }
}

bool UinputInputSink::post(const InputEvent& event) {
  std::lock_guard guard(lock_);
  followScreen();
  if (!planner_.plan(event, writes_)) {
    // Only the first dropped rotate is logged, so a gesture of many events leaves a single line.
    if (event.kind == InputKind::rotate && !loggedRotate_) {
      loggedRotate_ = true;
      if (log_) log_("rotate gesture dropped — there is no rotate injection on Linux");
    }
    return false;
  }
  return write(writes_);
}

uint64_t UinputInputSink::modifierFlags() { return 0; }

std::string UinputInputSink::devnode(UinputEventPlanner::Device device) const {
  return devices_ ? devices_->devnode(device) : "";
}

void UinputInputSink::setArea(Rect area) {
  std::lock_guard guard(lock_);
  planner_.setArea(area);
}

Size UinputInputSink::screen() {
  std::lock_guard guard(lock_);
  // The size is brought up to date before it is read, as a post would do.
  followScreen();
  return planner_.screen();
}

}  // namespace lumenrail
