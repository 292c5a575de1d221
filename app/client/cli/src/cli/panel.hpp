#pragma once
// Framed panels: a rounded box with a centred title, section lines and content
// lines padded to a common right edge by their display width.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorvane::cli {

struct PanelRow {
  enum class Kind { Title, Section, Line };
  Kind kind = Kind::Line;
  std::optional<std::string> text;  // always set for Title and Line
};

class Panel {
 public:
  Panel& title(std::string_view text);
  Panel& section(std::string_view text);
  Panel& separator();  // a Section row without text
  Panel& line(std::string_view text);
  const std::vector<PanelRow>& rows() const noexcept { return rows_; }

 private:
  std::vector<PanelRow> rows_;
};

// The panel's lines, each ending in "\n", then the bottom edge.
std::string render_panel_text(const Panel& panel);
// Writes them to standard output, one line per write.
void render_panel(const Panel& panel) noexcept;
// An empty line, the panel, an empty line.
void show_panel(const Panel& panel) noexcept;

}  // namespace qorvane::cli
