/*
 * Lays out a Panel's rows as framed text lines. The Panel builder methods only append PanelRow
 * values. panel_lines then makes two passes over them: the first finds the widest content in
 * display columns, and the second draws each row between grey edges padded to that width, then
 * closes with the bottom edge. render_panel_text joins the lines, and render_panel writes them one
 * at a time, dropping failures.
 */
#include "cli/panel.hpp"

#include <algorithm>

#include "cli/output.hpp"
#include "cli/text.hpp"

namespace qorvane::cli {

namespace {

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  // Reserves bytes, not columns: "─" is three bytes in UTF-8.
  out.reserve(piece.size() * n);
  for (std::size_t k = 0; k < n; ++k) out += piece;
  return out;
}

std::string edge(std::string_view glyph) { return paint(Color::BrightBlack, glyph); }
std::string run(std::size_t n) { return paint(Color::BrightBlack, repeat("─", n)); }

std::string titled(std::string_view left, std::string_view right, std::string_view text, std::size_t inner) {
  std::string label = " " + std::string(text) + " ";
  std::size_t label_width = display_width(label);
  // Columns left for rules around the label, clamped at 0. An odd remainder puts the extra rule on
  // the right, as in "╭─────── Servers (EU ) ────────╮".
  std::size_t m = inner > label_width ? inner - label_width : 0;
  std::size_t l = m / 2;
  return edge(left) + run(l) + bold_cyan(label) + run(m - l) + edge(right) + "\n";
}

std::vector<std::string> panel_lines(const Panel& panel) {
  std::size_t w = 0;
  for (const PanelRow& row : panel.rows()) {
    switch (row.kind) {
      case PanelRow::Kind::Title:
      case PanelRow::Kind::Section:
        // The label adds a space on each side of the text. With inner's two padding columns, +4
        // leaves two rule glyphs on each side when this row is the widest, as in "╭── Connection
        // Details ──╮".
        if (row.text) w = std::max(w, display_width(*row.text) + 4);
        break;
      case PanelRow::Kind::Line:
        // Escape sequences are stripped before measuring, since paint's codes take no columns on
        // screen.
        w = std::max(w, display_width(strip_ansi(row.text.value_or(""))));
        break;
    }
  }
  // One space on each side between the edges and the content.
  const std::size_t inner = w + 2;
  std::vector<std::string> out;
  out.reserve(panel.rows().size() + 1);
  for (const PanelRow& row : panel.rows()) {
    switch (row.kind) {
      case PanelRow::Kind::Title:
        out.push_back(titled("╭", "╮", row.text.value_or(""), inner));
        break;
      case PanelRow::Kind::Section:
        if (row.text) {
          out.push_back(titled("├", "┤", *row.text, inner));
        } else {
          out.push_back(edge("├") + run(inner) + edge("┤") + "\n");
        }
        break;
      case PanelRow::Kind::Line: {
        // Relies on Line rows always carrying text, which line() always sets.
        const std::string& text = *row.text;
        std::size_t used = display_width(strip_ansi(text));
        // Example: with w 22, "Server: gw-1" (12 columns) gets 10 padding spaces and then the
        // closing space.
        std::size_t pad = w > used ? w - used : 0;
        out.push_back(edge("│") + " " + text + std::string(pad, ' ') + " " + edge("│") + "\n");
        break;
      }
    }
  }
  // The bottom edge is added to every panel, even one with no rows, where inner is 2.
  out.push_back(edge("╰") + run(inner) + edge("╯") + "\n");
  return out;
}

}  // namespace

Panel& Panel::title(std::string_view text) {
  rows_.push_back(PanelRow{PanelRow::Kind::Title, std::string(text)});
  return *this;
}
Panel& Panel::section(std::string_view text) {
  rows_.push_back(PanelRow{PanelRow::Kind::Section, std::string(text)});
  return *this;
}
Panel& Panel::separator() {
  rows_.push_back(PanelRow{PanelRow::Kind::Section, std::nullopt});
  return *this;
}
Panel& Panel::line(std::string_view text) {
  rows_.push_back(PanelRow{PanelRow::Kind::Line, std::string(text)});
  return *this;
}

std::string render_panel_text(const Panel& panel) {
  std::string out;
  for (const std::string& line : panel_lines(panel)) out += line;
  return out;
}

void render_panel(const Panel& panel) noexcept {
  try {
    // One write per line, so another thread's output can fall between lines but not inside one.
    for (const std::string& line : panel_lines(panel)) write_stdout(line);
  } catch (...) {
  }
}

// The blank lines are written outside the try; write_stdout is noexcept and their errors are
// dropped.
void show_panel(const Panel& panel) noexcept {
  write_stdout("\n");
  render_panel(panel);
  write_stdout("\n");
}

}  // namespace qorvane::cli
