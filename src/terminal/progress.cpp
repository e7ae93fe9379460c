/*
 * Shows rows of progress in one of two ways: on a live terminal as a block of bars redrawn over
 * itself, elsewhere as one plain line whenever a row's state changes. update() prints the plain
 * lines itself, while refresh() limits how often draw() repaints the block. Live drawing happens
 * only between start() and stop(), because refresh() returns at once outside them. Bars and times
 * left are worked out afresh at each drawing from the stored rows and the time since start().
 */
#include "terminal/progress.hpp"

#include "terminal/tty.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

namespace ostrell::terminal {

namespace {

const char* colour_code(Colour colour)
{
  switch (colour) {
  case Colour::green: return "\x1b[32m";
  case Colour::red: return "\x1b[31m";
  default: return "\x1b[33m";
  }
}

// Not stored in a row but derived by state_of() from its text, colour and count, so two versions
// of a row can be compared.
enum class State { waiting, stopping, stopped, cannot_stop, standing };

State state_of(const ProgressRow& row)
{
  // Tested first: a row with a standing text counts as standing whatever its colour.
  if (!row.standing.empty()) {
    return State::standing;
  }
  if (row.colour == Colour::green) {
    return State::stopped;
  }
  if (row.colour == Colour::red) {
    return State::cannot_stop;
  }
  return row.completed > 0 ? State::stopping : State::waiting;
}

// Number of characters a UTF-8 text takes on screen (one per code point).
size_t display_width(const std::string& text)
{
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte "é" counts as
    // 1.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

} // namespace

std::string render_row(const ProgressRow& row, std::chrono::milliseconds elapsed, size_t name_width,
                       size_t bar_width, bool colour)
{
  // At least 1, as it divides below; a row with total 0 and nothing completed shows 0%.
  const int total = std::max(row.total, 1);
  const int completed = std::clamp(row.completed, 0, total);
  const size_t filled = bar_width * static_cast<size_t>(completed) / static_cast<size_t>(total);
  std::string eta = "-:--:--";
  if (completed >= total) {
    eta = "0:00:00";
  } else if (completed > 0) {
    // Assumes the pace so far holds: 25 of 100 after 10000 ms gives 10000 * 75 / 25 / 1000 = 30
    // seconds. The branch keeps `completed` above 0 for the division.
    const auto left = elapsed.count() * (total - completed) / completed / 1000;
    eta = clock_form(std::chrono::seconds(left));
  }
  std::string description = row.description;
  const size_t width = display_width(description);
  if (width < name_width) {
    description.append(name_width - width, ' ');
  }
  std::string bar;
  for (size_t i = 0; i < bar_width; ++i) {
    // With colour both parts use the same character and only the colour tells them apart; without
    // it the unfilled part needs its own.
    bar += i < filled ? "━" : (colour ? "━" : "-");
    // Never true for an empty bar, which is why the coloured format below opens with grey when
    // `filled` is 0.
    if (colour && i + 1 == filled) {
      bar += "\x1b[90m"; // the rest of the bar in grey
    }
  }
  if (!row.standing.empty()) {
    // Nothing to wait for: no bar, percentage or time left that would never move.
    return colour ? fmt::format("{}{}\x1b[0m \x1b[36m{}\x1b[0m", colour_code(row.colour), description, row.standing)
                  : fmt::format("{} {}", description, row.standing);
  }
  const int percent = completed * 100 / total;
  if (!colour) {
    return fmt::format("{} {} {:>3}% {}", description, bar, percent, eta);
  }
  return fmt::format("{}{}\x1b[0m {}{}\x1b[0m {:>3}% \x1b[36m{}\x1b[0m", colour_code(row.colour), description,
                     filled ? colour_code(row.colour) : "\x1b[90m", bar, percent, eta);
}

std::optional<std::string> state_line(const ProgressRow& before, const ProgressRow& after)
{
  const State old_state = state_of(before);
  const State new_state = state_of(after);
  if (old_state == new_state) {
    return std::nullopt;
  }
  if (new_state == State::stopping) {
    return after.description + ": stopping";
  }
  if (new_state == State::standing) {
    return after.description + ": " + after.standing;
  }
  return after.description;
}

ProgressDisplay::ProgressDisplay(Style style) : live_(style.live), colour_(style.colour) {}

ProgressDisplay::~ProgressDisplay()
{
  stop();
}

size_t ProgressDisplay::add_row(const std::string& description)
{
  rows_.push_back({description, Colour::yellow, 100, 0});
  return rows_.size() - 1;
}

void ProgressDisplay::update(size_t id, const ProgressRow& row)
{
  ProgressRow& current = rows_.at(id);
  if (!live_) {
    // Must come before the row is overwritten, since the old state is read from it.
    if (const auto line = state_line(current, row)) {
      say(*line);
    }
  }
  current = row;
}

void ProgressDisplay::start()
{
  running_ = true;
  started_ = std::chrono::steady_clock::now();
  refresh(true);
}

void ProgressDisplay::refresh(bool force)
{
  if (!running_ || !live_) {
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (force || now - last_draw_ >= std::chrono::milliseconds(100)) {
    draw();
    last_draw_ = now;
  }
}

void ProgressDisplay::stop()
{
  if (!running_) {
    return;
  }
  // Drawn while `running_` is still true, otherwise refresh() would skip the final state.
  refresh(true);
  running_ = false;
}

void ProgressDisplay::draw()
{
  size_t name_width = 0;
  for (const auto& row : rows_) {
    name_width = std::max(name_width, display_width(row.description));
  }
  const size_t columns = static_cast<size_t>(terminal_width());
  // The 20 columns hold the percentage, the time left and the spaces: 80 columns and a name of 30
  // leave a bar of 30. Comparing first keeps the unsigned subtraction from wrapping.
  const size_t room = columns > name_width + 20 ? columns - name_width - 20 : 10;
  const size_t bar_width = std::clamp<size_t>(room, 10, 40);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
  std::string frame;
  // Moves up by the rows drawn last time, not the present count, so rows added since then extend
  // the block downwards.
  if (drawn_ > 0) {
    frame += fmt::format("\x1b[{}A", drawn_);
  }
  for (const auto& row : rows_) {
    frame += "\r\x1b[2K" + render_row(row, elapsed, name_width, bar_width, colour_) + "\n";
  }
  drawn_ = rows_.size();
  std::cout << frame << std::flush;
}

} // namespace ostrell::terminal
