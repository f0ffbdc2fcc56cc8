#pragma once

// Keeps a private X server's screen changing: blocks of noise in sixteen
// colours over two thirds of the screen, `hz` times a second, so a stream of
// it runs at the bit rate it is given and a capture of it never rests.

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace lumenrail {

class NoisePainter {
 public:
  NoisePainter(const std::string& display, uint16_t width, uint16_t height, int hz)
      : width_(width), height_(height), period_(std::chrono::microseconds(1'000'000 / (hz < 1 ? 1 : hz))) {
    conn_ = xcb_connect(display.c_str(), nullptr);
    thread_ = std::thread([this] { paint(); });
  }
  ~NoisePainter() {
    stopping_ = true;
    thread_.join();
    xcb_disconnect(conn_);
  }
  NoisePainter(const NoisePainter&) = delete;
  NoisePainter& operator=(const NoisePainter&) = delete;

 private:
  void paint() {
    if (xcb_connection_has_error(conn_)) return;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    std::mt19937 random(7);
    std::vector<xcb_gcontext_t> gcs(16);
    for (auto& gc : gcs) {
      gc = xcb_generate_id(conn_);
      const uint32_t values[] = {0, XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS};
      xcb_create_gc(conn_, gc, root, XCB_GC_FOREGROUND | XCB_GC_SUBWINDOW_MODE, values);
    }
    std::vector<xcb_rectangle_t> blocks(160);
    auto due = std::chrono::steady_clock::now();
    while (!stopping_) {
      for (auto gc : gcs) {
        const uint32_t colour = random() & 0xFFFFFF;
        xcb_change_gc(conn_, gc, XCB_GC_FOREGROUND, &colour);
        for (auto& b : blocks) {
          b = {static_cast<int16_t>(random() % (width_ - 16)), static_cast<int16_t>(random() % (height_ - 16)), 16, 16};
        }
        xcb_poly_fill_rectangle(conn_, root, gc, static_cast<uint32_t>(blocks.size()), blocks.data());
      }
      free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
      due += period_;
      std::this_thread::sleep_until(due);  // the screen's rate of change, not a wait for anything
    }
  }

  xcb_connection_t* conn_ = nullptr;
  const uint16_t width_, height_;
  const std::chrono::microseconds period_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace lumenrail
