/*
 * Asks the user to pick from a list or answer a question, in newt windows when
 * full_screen_dialogs() says so and otherwise through numbered lines and typed answers. Each newt
 * dialog creates a NewtScreen, then a NewtWindow, fills the window's form, runs it and reads the
 * result while both still exist. List entries travel through newt as their index in the item's
 * data pointer, and that index leads back to the entry's value. Ctrl-C leaves a newt dialog as an
 * Interrupted exception, so unwinding takes down the window and the screen on the way out.
 */
#include "terminal/dialog.hpp"

#include "util/errors.hpp"
#include "util/interrupt.hpp"
#include "terminal/prompt.hpp"
#include "terminal/tty.hpp"
#include "util/text.hpp"

#include <newt.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

namespace ostrell::terminal {

namespace {

// Owns newt's hold on the screen.
class NewtScreen {
public:
  NewtScreen()
  {
    newtInit();
    newtCls();
    // Registered only once newtInit has run, so the restorer has a screen to finish. The plus
    // turns the captureless lambda into a plain function pointer.
    interrupt::set_terminal_restorer(+[] { newtFinished(); });
  }
  ~NewtScreen()
  {
    newtFinished();
    interrupt::set_terminal_restorer(nullptr);
  }
  // A copy would finish the screen a second time when dropped.
  NewtScreen(const NewtScreen&) = delete;
  NewtScreen& operator=(const NewtScreen&) = delete;
};

// Owns one newt window and the form shown in it.
class NewtWindow {
public:
  NewtWindow(int width, int height, const std::string& title)
  {
    newtCenteredWindow(width, height, title.c_str());
    form_ = newtForm(nullptr, nullptr, 0);
  }
  ~NewtWindow()
  {
    // Destroying the form also frees the components added to it, so the dialogs free no label,
    // list or button themselves, and must read a selection before the window goes.
    newtFormDestroy(form_);
    newtPopWindow();
  }
  NewtWindow(const NewtWindow&) = delete;
  NewtWindow& operator=(const NewtWindow&) = delete;
  newtComponent form() const { return form_; }

private:
  newtComponent form_;
};

// The code a terminal sends for Ctrl-C. Each form registers it as a hot key, so the key ends
// newtFormRun and can be turned into Interrupted.
constexpr int ctrl_c = 3;
constexpr const char* hint = "Space ticks, Enter confirms, Esc cancels";

struct Layout {
  int width;
  int list_height;
  int scroll; // NEWT_FLAG_SCROLL when the entries do not all fit
};

// Sizes the window from its longest content, within the screen. With a checkbox list, a longest
// label of 30 and a short title and text, the label wants 40 columns but the 40-character hint
// wants 44, so the width is 44 on an 80-column screen.
Layout layout(const std::string& title, const std::string& text, const SelectionList& entries, bool checkbox)
{
  int cols = 80, rows = 24;
  newtGetScreenSize(&cols, &rows);
  // Lengths here are bytes, which for UTF-8 text is at least the number of columns it takes.
  size_t longest = 20;
  for (const auto& entry : entries) {
    longest = std::max(longest, entry.label.size());
  }
  const int wanted = static_cast<int>(longest) + (checkbox ? 10 : 6);
  const int wanted_text = static_cast<int>(std::max({text.size() + 4, title.size() + 8, checkbox ? std::strlen(hint) + 4 : 0}));
  // The inner max keeps the upper bound from dropping below 30 on a narrow screen; std::clamp is
  // undefined when its bounds are reversed.
  const int width = std::clamp(std::max(wanted, wanted_text), 30, std::max(30, cols - 6));
  // Ten rows are kept for the frame, text and buttons: 20 entries on a 24-row screen get 14 rows
  // and the scroll flag. An empty list still gets one row.
  const int list_height = std::clamp(static_cast<int>(entries.size()), 1, std::max(3, rows - 10));
  return {width, list_height, list_height < static_cast<int>(entries.size()) ? NEWT_FLAG_SCROLL : 0};
}

// Runs the form; true when OK (or Enter in the list) closed it, false for Cancel and Esc.
bool run_form(newtComponent form, newtComponent cancel)
{
  newtExitStruct exit{};
  newtFormRun(form, &exit);
  // Enter arrives as a hot key only from choose_many, which registers it; in choose_one it ends
  // the form through the list or a button, as a component exit. Any other hot key, such as Esc,
  // counts as cancelling.
  if (exit.reason == newtExitStruct::NEWT_EXIT_HOTKEY) {
    if (exit.u.key == ctrl_c) {
      throw Interrupted(SIGINT);
    }
    // Enter confirms from anywhere but the Cancel button.
    return exit.u.key == NEWT_KEY_ENTER && newtFormGetCurrent(form) != cancel;
  }
  return exit.reason == newtExitStruct::NEWT_EXIT_COMPONENT && exit.u.co != cancel;
}

void print_plain(const std::string& title, const std::string& text, const SelectionList& entries)
{
  std::cout << title << '\n' << text << '\n';
  for (size_t i = 0; i < entries.size(); ++i) {
    std::cout << "  " << i + 1 << ") " << entries[i].label << '\n';
  }
}

std::optional<size_t> parse_number(const std::string& word, size_t count)
{
  // At most nine digits keeps std::stoul from overflowing, and the digit test refuses signs, which
  // it would accept.
  if (word.empty() || word.size() > 9 || !std::all_of(word.begin(), word.end(), ::isdigit)) {
    return std::nullopt;
  }
  const size_t number = std::stoul(word);
  if (number < 1 || number > count) {
    return std::nullopt;
  }
  return number - 1;
}

} // namespace

// Trims blanks at both ends only: " 3 " with a count of 5 gives index 2, while "1 2" is refused
// because the inner blank is no digit.
std::optional<size_t> parse_single_answer(const std::string& line, size_t count)
{
  const auto first = line.find_first_not_of(" \t");
  if (first == std::string::npos) {
    return std::nullopt;
  }
  const auto last = line.find_last_not_of(" \t");
  return parse_number(line.substr(first, last - first + 1), count);
}

std::optional<std::vector<size_t>> parse_multi_answer(const std::string& line, size_t count)
{
  std::vector<size_t> picked;
  std::string word;
  // Ends the current word and records its index; false means the word was no valid number. An
  // empty word passes, so neighbouring separators as in "1, 2" do no harm. A repeated number is
  // dropped.
  auto flush = [&]() -> bool {
    if (word.empty()) {
      return true;
    }
    const auto index = parse_number(word, count);
    word.clear();
    if (!index) {
      return false;
    }
    if (std::find(picked.begin(), picked.end(), *index) == picked.end()) {
      picked.push_back(*index);
    }
    return true;
  };
  for (char c : line) {
    if (c == ' ' || c == ',' || c == '\t') {
      if (!flush()) {
        return std::nullopt;
      }
    } else {
      word.push_back(c);
    }
  }
  // The last word has no separator after it, so it is still pending here.
  if (!flush()) {
    return std::nullopt;
  }
  // Restores list order whatever order was typed: "3, 1 3" with a count of 4 becomes 0, 2.
  std::sort(picked.begin(), picked.end());
  return picked;
}

std::optional<std::string> choose_one(const std::string& title, const std::string& text, const SelectionList& entries,
                                      bool empty_takes_first)
{
  if (!full_screen_dialogs()) {
    print_plain(title, text, entries);
    const std::string prompt = "Enter one number (1-" + std::to_string(entries.size()) + ")" +
                               (empty_takes_first ? ", or nothing for 1: " : ": ");
    for (;;) {
      const auto line = read_line(prompt);
      // End of input cancels; the newline moves later output off the prompt's line.
      if (!line) {
        std::cout << '\n';
        return std::nullopt;
      }
      // Tested before parsing, because parse_single_answer refuses a blank line.
      if (empty_takes_first && !entries.empty() && line->find_first_not_of(" \t") == std::string::npos) {
        return entries.front().value;
      }
      if (const auto index = parse_single_answer(*line, entries.size())) {
        return entries[*index].value;
      }
      std::cout << "Not a choice: '" << *line << "'; enter one number from 1 to " << entries.size() << ".\n";
    }
  }
  // Declared before the window, so it is destroyed after it: the window is popped while newt still
  // runs.
  NewtScreen screen;
  const Layout l = layout(title, text, entries, false);
  // The six extra rows hold the text, the buttons and spacing. With a list height of 5 the list
  // fills rows 3 to 7, the buttons stand on row 9 and the window has 11 rows.
  NewtWindow window(l.width, l.list_height + 6, title);
  newtComponent label = newtLabel(1, 1, text.c_str());
  newtComponent list = newtListbox(1, 3, l.list_height, NEWT_FLAG_RETURNEXIT | l.scroll);
  newtListboxSetWidth(list, l.width - 2);
  for (size_t i = 0; i < entries.size(); ++i) {
    // The data pointer carries the index itself and is never dereferenced.
    newtListboxAppendEntry(list, entries[i].label.c_str(), reinterpret_cast<void*>(static_cast<uintptr_t>(i)));
  }
  newtComponent ok = newtCompactButton(l.width / 2 - 12, l.list_height + 4, "  OK  ");
  newtComponent cancel = newtCompactButton(l.width / 2 + 2, l.list_height + 4, "Cancel");
  // The closing nullptr ends the variadic list. The list box is the first component that takes
  // focus, so it starts with it.
  newtFormAddComponents(window.form(), label, list, ok, cancel, nullptr);
  newtFormAddHotKey(window.form(), NEWT_KEY_ESCAPE);
  newtFormAddHotKey(window.form(), ctrl_c);
  if (!run_form(window.form(), cancel)) {
    return std::nullopt;
  }
  const auto index = reinterpret_cast<uintptr_t>(newtListboxGetCurrent(list));
  return entries.at(index).value;
}

// An empty result means either cancelled or confirmed with nothing ticked; callers cannot tell the
// two apart.
Selection choose_many(const std::string& title, const std::string& text, const SelectionList& entries)
{
  if (!full_screen_dialogs()) {
    print_plain(title, text, entries);
    for (;;) {
      const auto line = read_line("Enter numbers separated by spaces or commas (empty for none): ");
      if (!line) {
        std::cout << '\n';
        return {};
      }
      if (const auto picked = parse_multi_answer(*line, entries.size())) {
        Selection selection;
        for (size_t index : *picked) {
          selection.push_back(entries[index].value);
        }
        return selection;
      }
      std::cout << "Not a choice: '" << *line << "'; enter numbers from 1 to " << entries.size() << ".\n";
    }
  }
  NewtScreen screen;
  const Layout l = layout(title, text, entries, true);
  // One row more than in choose_one, for the hint between list and buttons.
  NewtWindow window(l.width, l.list_height + 7, title);
  newtComponent label = newtLabel(1, 1, text.c_str());
  newtComponent tree = newtCheckboxTree(1, 3, l.list_height, NEWT_FLAG_RETURNEXIT | l.scroll);
  for (size_t i = 0; i < entries.size(); ++i) {
    // The 0 leaves the item unticked; the arguments after it are a position path, here the end of
    // the top level, closed by NEWT_ARG_LAST.
    newtCheckboxTreeAddItem(tree, entries[i].label.c_str(), reinterpret_cast<void*>(static_cast<uintptr_t>(i)), 0,
                            NEWT_ARG_APPEND, NEWT_ARG_LAST);
  }
  newtCheckboxTreeSetWidth(tree, l.width - 2);
  newtComponent help = newtLabel(1, l.list_height + 3, hint);
  newtComponent ok = newtCompactButton(l.width / 2 - 12, l.list_height + 5, "  OK  ");
  newtComponent cancel = newtCompactButton(l.width / 2 + 2, l.list_height + 5, "Cancel");
  newtFormAddComponents(window.form(), label, tree, help, ok, cancel, nullptr);
  newtFormAddHotKey(window.form(), NEWT_KEY_ESCAPE);
  newtFormAddHotKey(window.form(), ctrl_c);
  // As a hot key Enter ends the form whatever has the focus, which is why run_form checks for the
  // Cancel button.
  newtFormAddHotKey(window.form(), NEWT_KEY_ENTER);
  if (!run_form(window.form(), cancel)) {
    return {};
  }
  int count = 0;
  // newt allocates this array with malloc and leaves freeing it to the caller. With a count of 0
  // the loop below never reads it.
  std::unique_ptr<const void*, decltype(&std::free)> ticked(
      newtCheckboxTreeGetSelection(tree, &count), &std::free);
  std::vector<size_t> indexes;
  for (int i = 0; i < count; ++i) {
    indexes.push_back(reinterpret_cast<uintptr_t>(ticked.get()[i]));
  }
  std::sort(indexes.begin(), indexes.end());
  Selection selection;
  for (size_t index : indexes) {
    selection.push_back(entries.at(index).value);
  }
  return selection;
}

namespace {

// The plain form's answer, lower case and without blanks; nothing at the end of input.
std::optional<std::string> plain_answer(const std::string& prompt)
{
  const auto line = read_line(prompt);
  if (!line) {
    std::cout << '\n';
    return std::nullopt;
  }
  std::string answer;
  for (char c : *line) {
    if (c != ' ' && c != '\t') {
      // The cast matters for bytes above 127: std::tolower is undefined for negative values other
      // than EOF.
      answer += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return answer;
}

// A dialog with `details` above the question and one compact button per label, the one at
// `focused` focused: the index of the button taken, or nothing for Esc.
std::optional<size_t> button_dialog(const std::string& title, const std::string& details, const std::string& question,
                                    const std::vector<std::string>& labels, size_t focused)
{
  NewtScreen screen;
  int cols = 80, rows = 24;
  newtGetScreenSize(&cols, &rows);
  std::string source = details.empty() ? question : details + "\n\n" + question;
  size_t longest = title.size() + 4;
  for (const auto& line : split_lines(source)) {
    longest = std::max(longest, line.size());
  }
  const int width = std::clamp(static_cast<int>(longest) + 4, 30, std::max(30, cols - 6));
  int wrapped_width = 0, height = 0;
  // Wraps the text to the inner width and reports how many lines came out; the buffer is
  // malloc'ed, hence std::free.
  const std::unique_ptr<char, decltype(&std::free)> wrapped(
      newtReflowText(source.data(), width - 2, 0, 0, &wrapped_width, &height), &std::free);
  // Leaves eight rows for frame and buttons: 40 wrapped lines on a 24-row screen show 16 and
  // scroll.
  const int shown = std::min(height, std::max(3, rows - 8));
  NewtWindow window(width, shown + 4, title);
  newtComponent body = newtTextbox(1, 1, width - 2, shown, shown < height ? NEWT_FLAG_SCROLL : 0);
  newtTextboxSetText(body, wrapped.get());
  newtFormAddComponent(window.form(), body);
  int buttons_width = 0;
  for (const auto& label : labels) {
    buttons_width += static_cast<int>(label.size()) + 6;
  }
  std::vector<newtComponent> buttons;
  // Centres the row of buttons. "Yes" and "No" take 9 and 8 columns, so in a width of 40 they
  // start at columns 11 and 20.
  int left = std::max(1, (width - buttons_width) / 2);
  for (const auto& label : labels) {
    const std::string text = " " + label + " ";
    buttons.push_back(newtCompactButton(left, shown + 2, text.c_str()));
    newtFormAddComponent(window.form(), buttons.back());
    left += static_cast<int>(label.size()) + 6;
  }
  newtFormAddHotKey(window.form(), NEWT_KEY_ESCAPE);
  newtFormAddHotKey(window.form(), ctrl_c);
  // Must follow the adding of the buttons, and `focused` must be a valid index into `labels`.
  newtFormSetCurrent(window.form(), buttons[focused]);
  newtExitStruct exit{};
  newtFormRun(window.form(), &exit);
  newtComponent chosen = nullptr;
  if (exit.reason == newtExitStruct::NEWT_EXIT_HOTKEY) {
    if (exit.u.key == ctrl_c) {
      throw Interrupted(SIGINT);
    }
    if (exit.u.key == NEWT_KEY_ENTER) {
      chosen = newtFormGetCurrent(window.form());
    }
  } else if (exit.reason == newtExitStruct::NEWT_EXIT_COMPONENT) {
    chosen = exit.u.co;
  }
  // Esc leaves `chosen` null, which matches no button and so yields nullopt.
  for (size_t i = 0; i < buttons.size(); ++i) {
    if (buttons[i] == chosen) {
      return i;
    }
  }
  return std::nullopt;
}

} // namespace

bool confirm(const std::string& title, const std::string& details, const std::string& question, bool default_yes)
{
  if (!full_screen_dialogs()) {
    const auto answer = plain_answer(question + (default_yes ? " [Y/n] " : " [y/N] "));
    return answer && (*answer == "y" || *answer == "yes");
  }
  // An empty optional never equals 0, so Esc counts as no.
  return button_dialog(title, details, question, {"Yes", "No"}, default_yes ? 0 : 1) == 0;
}

RestoreChoice confirm_restore(const std::string& title, const std::string& details, const std::string& question)
{
  if (!full_screen_dialogs()) {
    const auto answer = plain_answer(question + " [y/m/N] ");
    if (answer && (*answer == "y" || *answer == "yes")) {
      return RestoreChoice::replace;
    }
    return answer && (*answer == "m" || *answer == "merge") ? RestoreChoice::merge : RestoreChoice::leave;
  }
  // The case numbers follow the order of the labels. Esc gives no index and is mapped to 2, the
  // same as No.
  switch (button_dialog(title, details, question, {"Replace", "Merge", "No"}, 2).value_or(2)) {
  case 0:
    return RestoreChoice::replace;
  case 1:
    return RestoreChoice::merge;
  default:
    return RestoreChoice::leave;
  }
}

} // namespace ostrell::terminal
