// The program-level error value and its printed report.
#include "zelvor/error.hpp"

namespace zelvor {

// Walks the cause pointers from this error inward and stops at the first error whose cause() is
// null, so a lone error yields a one-element chain.
std::vector<std::string> Error::chain() const {
  std::vector<std::string> messages;
  for (const Error* error = this; error != nullptr; error = error->cause()) messages.push_back(error->message());
  return messages;
}

std::string render_report(const Error& error) {
  std::vector<std::string> const messages = error.chain();
  std::string text = "Error: " + messages.front() + "\n";
  if (messages.size() > 1) {
    text += "\nCaused by:\n";
    // A single cause is printed unnumbered; with more, numbering starts at 0 for the first cause,
    // hence i - 1: the chain a, b, c prints "0: b" and "1: c".
    bool const numbered = messages.size() > 2;
    for (std::size_t i = 1; i < messages.size(); ++i) {
      text += "    ";
      if (numbered) text += std::to_string(i - 1) + ": ";
      text += messages[i] + "\n";
    }
  }
  return text;
}

}  // namespace zelvor
