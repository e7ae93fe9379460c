// How operations below the terminal tell the operator what they do without knowing it: plain lines (`Say`) and live
// progress rows (`ProgressRows`), which the terminal layer implements and tests may fake.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace ostrell {

// Prints one line for the operator.
using Say = std::function<void(const std::string& line)>;

// The colour of a progress row.
enum class Colour { yellow, green, red };

// One row of a progress display: a description in its colour and a completed value of a total, or with `standing`
// what the row says in their place (a service that is left running has nothing to wait for).
struct ProgressRow {
  std::string description;
  Colour colour = Colour::yellow;
  int total = 100;
  int completed = 0;
  std::string standing = {};
};

// What the row of a global service says: it is left running, by design.
inline constexpr const char* STAYS_RUNNING = "stays running (global service)";

// A set of progress rows shown together while one phase runs. Every call comes from one thread.
class ProgressRows {
public:
  virtual ~ProgressRows() = default;
  // Starts showing the rows.
  virtual void start() = 0;
  // Adds a yellow row at 0 of 100 and returns its identifier.
  virtual size_t add_row(const std::string& description) = 0;
  // The current state of a row.
  virtual const ProgressRow& row(size_t id) const = 0;
  // Changes a row.
  virtual void update(size_t id, const ProgressRow& row) = 0;
  // Lets the display redraw when a redraw is due (`force`: now).
  virtual void refresh(bool force = false) = 0;
  // Shows the final state and ends the display.
  virtual void stop() = 0;
};

} // namespace ostrell
