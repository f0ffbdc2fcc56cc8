/*
 * Draws a fixed set of named monochrome symbols with QPainter, each defined as a function that
 * paints into a 24 × 24 box in one colour. Four group builders return name/drawing pairs, and
 * drawings() joins them once, on first use, into a static list. find() scans that list and returns
 * the first entry whose name matches. paint() looks up a drawing, maps the 24-unit box onto a
 * square centred in the caller's rectangle, runs the drawing and restores the painter. has() and
 * names() answer from the same list.
 */
#include "ui/style/HostSymbols.hpp"

#include <QPainterPath>
#include <QTransform>

#include <QtMath>

#include <functional>
#include <utility>
#include <vector>

namespace lumenrail::HostSymbols {

namespace {

// Each drawing works in a 24 x 24 box.
using Drawing = std::function<void(QPainter&, const QColor&)>;

// Round caps and joins soften the ends and corners of every stroked line; a drawing that needs
// square ends, like the dashed rectangle, overrides the cap on the returned pen.
QPen stroke(const QColor& color, double width = 2.0) {
  QPen pen(color, width);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  return pen;
}

// Apex at (12, 2.5), base corners at (1.5, 21) and (22.5, 21); both warning marks use this path,
// so the outlined and filled variants share one outline.
QPainterPath triangle() {
  QPainterPath p;
  p.moveTo(12, 2.5);
  p.lineTo(22.5, 21);
  p.lineTo(1.5, 21);
  p.closeSubpath();
  return p;
}

// No pen, so the filled edge lies exactly on the path; the brush stays set on the painter for
// whatever the drawing paints next.
void fill(QPainter& p, const QColor& c, const QPainterPath& path) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawPath(path);
}

// Shapes built from overlapping parts of one winding are united first: an
// odd-even path would punch holes where the parts overlap. Parts of opposite
// windings are joined with united().
QPainterPath solid(QPainterPath path) {
  path.setFillRule(Qt::WindingFill);
  return path.simplified();
}

// Places 32 points around the centre (12, 12), four per tooth, at angle steps of π/16. Positions 0
// and 1 of each group sit on radius 10.5 and positions 2 and 3 on radius 8.2, giving flat-topped
// teeth. The half-step offset centres the first tooth on angle 0: i = 0 lies at −π/32 and i = 1 at
// +π/32.
QPainterPath gearOutline() {
  QPainterPath outline;
  constexpr int kTeeth = 8;
  for (int i = 0; i < kTeeth * 4; ++i) {
    const double angle = (i - 0.5) * M_PI / (kTeeth * 2);
    const double r = (i % 4 == 0 || i % 4 == 1) ? 10.5 : 8.2;
    const QPointF point(12 + r * std::cos(angle), 12 + r * std::sin(angle));
    if (i == 0) outline.moveTo(point); else outline.lineTo(point);
  }
  outline.closeSubpath();
  return outline;
}

// The stem runs from y 9 to 14.5 and the dot sits at y 18, both on x 12, so they fall inside
// triangle() above its base at y 21.
void exclamation(QPainter& p, const QColor& color) {
  p.setPen(stroke(color, 2.2));
  p.drawLine(QPointF(12, 9), QPointF(12, 14.5));
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawEllipse(QPointF(12, 18), 1.3, 1.3);
}

// Three finder squares and a few modules.
void qrCode(QPainter& p, const QColor& c) {
  // The three finder squares are stroked 7 × 7 outlines; their centre modules and the five loose
  // modules at the lower right are gathered into one path and filled in a single call.
  p.setPen(stroke(c, 1.6));
  p.setBrush(Qt::NoBrush);
  for (const QPointF& at : {QPointF(3, 3), QPointF(14, 3), QPointF(3, 14)}) {
    p.drawRoundedRect(QRectF(at, QSizeF(7, 7)), 1.2, 1.2);
  }
  QPainterPath bits;
  for (const QPointF& at : {QPointF(5.5, 5.5), QPointF(16.5, 5.5), QPointF(5.5, 16.5)}) {
    bits.addRect(QRectF(at, QSizeF(2, 2)));
  }
  for (const QPointF& at : {QPointF(14, 14), QPointF(18.5, 14), QPointF(16.2, 16.5), QPointF(14, 19),
                            QPointF(18.5, 19)}) {
    bits.addRect(QRectF(at, QSizeF(2.5, 2.5)));
  }
  fill(p, c, bits);
}

// A four-pointed star of radius r, its sides curving in.
void sparkle(QPainter& p, const QColor& c, QPointF at, double r) {
  // Each quadratic segment uses the centre as its control point, so the edges between the tips bow
  // inward. For r = 3.8 at (17.5, 5.5), the tips lie at y 1.7 and 9.3 and at x 13.7 and 21.3.
  QPainterPath s;
  s.moveTo(at.x(), at.y() - r);
  s.quadTo(at, QPointF(at.x() + r, at.y()));
  s.quadTo(at, QPointF(at.x(), at.y() + r));
  s.quadTo(at, QPointF(at.x() - r, at.y()));
  s.quadTo(at, QPointF(at.x(), at.y() - r));
  fill(p, c, s);
}

// The alerts and the buttons.
std::vector<std::pair<QString, Drawing>> alertsAndButtons() {
  return {
      {"exclamationmark.triangle",
       [](QPainter& p, const QColor& c) {
         p.setPen(stroke(c));
         p.setBrush(Qt::NoBrush);
         p.drawPath(triangle());
         exclamation(p, c);
       }},
      {"exclamationmark.triangle.fill",
       [](QPainter& p, const QColor& c) {
         // The rounded corners come from the outline's stroke, united before
         // the mark is cut, so no pen fills the mark back in.
         QPainterPathStroker rounding;
         rounding.setWidth(1.5);
         rounding.setJoinStyle(Qt::RoundJoin);
         QPainterPath mark;
         mark.addRoundedRect(QRectF(10.9, 8.5, 2.2, 6.5), 1.1, 1.1);
         mark.addEllipse(QPointF(12, 18), 1.3, 1.3);
         // The 1.5-wide stroke widens the triangle by 0.75 on every side. The stem and dot are
         // placed like those in exclamation(), so this variant lines up with the outlined one and
         // shows see-through holes where the outlined one draws ink.
         fill(p, c, solid(triangle().united(rounding.createStroke(triangle()))).subtracted(mark));
       }},
      {"rectangle.on.rectangle",
       [](QPainter& p, const QColor& c) {
         p.setPen(stroke(c, 1.8));
         p.setBrush(Qt::NoBrush);
         p.drawRoundedRect(QRectF(2, 7, 15, 11), 2, 2);
         // The back rectangle is only an open polyline along its top and right edges, so nothing
         // of it crosses the front rectangle.
         p.drawPolyline(QPolygonF({{7, 4}, {22, 4}, {22, 15}}));
       }},
      {"rectangle.fill.on.rectangle.fill",
       [](QPainter& p, const QColor& c) {
         QPainterPath back, gap, front;
         back.addRoundedRect(QRectF(7, 3, 15, 11), 2, 2);
         gap.addRoundedRect(QRectF(0.5, 7, 18, 14), 3, 3);
         front.addRoundedRect(QRectF(2, 8.5, 15, 11), 2, 2);
         p.setPen(Qt::NoPen);
         p.setBrush(c);
         // The gap rectangle is larger than the front one (x 0.5 to 18.5 against 2 to 17), so a
         // clear band separates the back shape from the front one before the front is filled.
         p.drawPath(back.subtracted(gap));
         p.drawPath(front);
       }},
      {"checkmark",
       [](QPainter& p, const QColor& c) {
         p.setPen(stroke(c, 2.4));
         p.drawPolyline(QPolygonF({{4, 12.5}, {9.5, 18}, {20, 6}}));
       }},
      {"play.fill",
       [](QPainter& p, const QColor& c) {
         p.setPen(stroke(c, 1.5));
         p.setBrush(c);
         // Stroking with a round-joined 1.5 pen as well as filling rounds the triangle's corners
         // and grows it by 0.75 on each side.
         p.drawPolygon(QPolygonF({{7, 4}, {20, 12}, {7, 20}}));
       }},
      {"stop.fill",
       [](QPainter& p, const QColor& c) {
         p.setPen(Qt::NoPen);
         p.setBrush(c);
         p.drawRoundedRect(QRectF(5, 5, 14, 14), 2.5, 2.5);
       }},
      {"arrow.down.circle",
       [](QPainter& p, const QColor& c) {
         p.setPen(stroke(c, 1.8));
         p.setBrush(Qt::NoBrush);
         p.drawEllipse(QPointF(12, 12), 9.5, 9.5);
         p.drawLine(QPointF(12, 7), QPointF(12, 16.5));
         p.drawPolyline(QPolygonF({{8, 12.5}, {12, 16.5}, {16, 12.5}}));
       }},
      {"info.circle",
       [](QPainter& p, const QColor& c) {
         p.setPen(stroke(c, 1.8));
         p.setBrush(Qt::NoBrush);
         p.drawEllipse(QPointF(12, 12), 9.5, 9.5);
         p.drawLine(QPointF(12, 11), QPointF(12, 17));
         p.setPen(Qt::NoPen);
         p.setBrush(c);
         p.drawEllipse(QPointF(12, 7.5), 1.2, 1.2);
       }},
  };
}

// The settings window's sidebar and actions.
std::vector<std::pair<QString, Drawing>> settingsWindow() {
  return {
      {"power",
       [](QPainter& p, const QColor& c) {
         // Qt arc angles are in sixteenths of a degree. The ring starts at 125° and sweeps 290° to
         // end at 55°, so its 70° gap is centred on 90°, straight up, where the stem from y 2.5 to
         // 11.5 stands.
         p.setPen(stroke(c, 2));
         p.setBrush(Qt::NoBrush);
         // Open at the top, where the stem stands.
         p.drawArc(QRectF(3.5, 4.5, 17, 17), 125 * 16, 290 * 16);
         p.drawLine(QPointF(12, 2.5), QPointF(12, 11.5));
       }},
      {"display",
       [](QPainter& p, const QColor& c) {
         p.setPen(stroke(c, 1.8));
         p.setBrush(Qt::NoBrush);
         p.drawRoundedRect(QRectF(2, 3.5, 20, 13.5), 2, 2);
         p.drawLine(QPointF(12, 17), QPointF(12, 20.5));
         p.drawLine(QPointF(7.5, 20.5), QPointF(16.5, 20.5));
       }},
      {"applepencil",
       [](QPainter& p, const QColor& c) {
         p.setPen(stroke(c, 1.8));
         p.setBrush(Qt::NoBrush);
         p.drawPolygon(QPolygonF({{5, 19}, {6, 14.5}, {16.5, 4}, {20, 7.5}, {9.5, 18}}));
         p.drawLine(QPointF(14.5, 6), QPointF(18, 9.5));
       }},
      {"link",
       [](QPainter& p, const QColor& c) {
         p.setPen(stroke(c, 1.9));
         p.setBrush(Qt::NoBrush);
         // Both links are laid along the x axis about the origin and then turned −45° about the
         // box centre. They overlap from x −1 to 1, so they interlock along the diagonal.
         p.translate(12, 12);
         p.rotate(-45);
         p.drawRoundedRect(QRectF(-10, -3.5, 11, 7), 3.5, 3.5);
         p.drawRoundedRect(QRectF(-1, -3.5, 11, 7), 3.5, 3.5);
       }},
      {"lock",
       [](QPainter& p, const QColor& c) {
         p.setPen(stroke(c, 1.8));
         p.setBrush(Qt::NoBrush);
         p.drawRoundedRect(QRectF(5, 10.5, 14, 10.5), 2, 2);
         // The upper half of an 8 × 10 ellipse whose centre is at y 8; the two lines carry its
         // ends from y 8 down to the body's top at 10.5.
         p.drawArc(QRectF(8, 3, 8, 10), 0, 180 * 16);
         p.drawLine(QPointF(8, 8), QPointF(8, 10.5));
         p.drawLine(QPointF(16, 8), QPointF(16, 10.5));
       }},
      {"gearshape",
       [](QPainter& p, const QColor& c) {
         p.setPen(stroke(c, 1.6));
         p.setBrush(Qt::NoBrush);
         // The toothed outline plus a hub ring of radius 3.4 around the same centre.
         p.drawPath(gearOutline());
         p.drawEllipse(QPointF(12, 12), 3.4, 3.4);
       }},
      {"doc.text",
       [](QPainter& p, const QColor& c) {
         p.setPen(stroke(c, 1.8));
         p.setBrush(Qt::NoBrush);
         p.drawPolygon(QPolygonF({{5, 2.5}, {14, 2.5}, {19, 7.5}, {19, 21.5}, {5, 21.5}}));
         p.drawLine(QPointF(8.5, 11), QPointF(15.5, 11));
         p.drawLine(QPointF(8.5, 14.5), QPointF(15.5, 14.5));
         p.drawLine(QPointF(8.5, 18), QPointF(13, 18));
       }},
      {"doc.on.doc",
       [](QPainter& p, const QColor& c) {
         p.setPen(stroke(c, 1.8));
         p.setBrush(Qt::NoBrush);
         p.drawRoundedRect(QRectF(8, 6.5, 12, 15), 2, 2);
         p.drawPolyline(QPolygonF({{4, 17.5}, {4, 2.5}, {15, 2.5}}));
       }},
  };
}

// The setup assistant's pages.
std::vector<std::pair<QString, Drawing>> setupAssistant() {
  return {
      {"pencil.tip",
       [](QPainter& p, const QColor& c) {
         // A pencil's end: the painted body with its facets, the bare sharpened
         // wood and the lead, so it reads as a pencil, not a cone.
         p.setPen(stroke(c, 1.8));
         p.setBrush(Qt::NoBrush);
         p.drawPolygon(QPolygonF({{7, 13}, {12, 2.5}, {17, 13}}));
         QPainterPath body;
         body.addRoundedRect(QRectF(6.1, 13, 11.8, 9.5), 1.2, 1.2);
         QPainterPath facets;
         facets.addRect(QRectF(9.4, 14.8, 1.3, 6));
         facets.addRect(QRectF(13.3, 14.8, 1.3, 6));
         // Subtracting two thin bars from the filled body leaves the facet lines as gaps in the
         // fill.
         fill(p, c, body.subtracted(facets));
         // A smaller triangle sharing the outline's apex (12, 2.5), filled so only the tip reads
         // solid.
         fill(p, c, [] {
           QPainterPath lead;
           lead.addPolygon(QPolygonF({{12, 2.5}, {14.4, 7.6}, {9.6, 7.6}}));
           lead.closeSubpath();
           return lead;
         }());
       }},
      {"cable.connector",
       [](QPainter& p, const QColor& c) {
         QPainterPath plug;
         plug.addRoundedRect(QRectF(6.5, 7, 11, 9), 2, 2);
         plug.addRect(QRectF(8.8, 2.5, 1.9, 5));
         plug.addRect(QRectF(13.3, 2.5, 1.9, 5));
         plug.addRoundedRect(QRectF(9.5, 15, 5, 3.5), 1, 1);
         // The prongs overlap the body from y 7 to 7.5, and the neck overlaps it from y 15 to 16.
         // The path's default odd-even rule would leave those strips empty, so solid() merges them
         // first.
         fill(p, c, solid(plug));
         // The cable continues from the neck's lower edge at y 18 down to y 22.
         p.setPen(stroke(c, 2));
         p.drawLine(QPointF(12, 18), QPointF(12, 22));
       }},
      {"rectangle.dashed.badge.record",
       [](QPainter& p, const QColor& c) {
         QPen dashed = stroke(c, 1.8);
         // Qt measures dash patterns in pen widths, so a dash is 2.2 × 1.8 ≈ 4 units and a gap ≈
         // 3.2. Round caps would lengthen each dash by a pen width and nearly close the gaps.
         dashed.setCapStyle(Qt::FlatCap);
         dashed.setDashPattern({2.2, 1.8});
         p.setPen(dashed);
         p.setBrush(Qt::NoBrush);
         p.drawRoundedRect(QRectF(2, 3.5, 17, 13), 2, 2);
         p.setPen(Qt::NoPen);
         p.setBrush(c);
         p.drawEllipse(QPointF(18, 17.5), 4.5, 4.5);
       }},
      {"hand.point.up.left",
       [](QPainter& p, const QColor& c) {
         p.setPen(stroke(c, 1.8));
         p.setBrush(Qt::NoBrush);
         QPainterPath hand;
         hand.moveTo(9, 12);
         hand.lineTo(9, 4);
         // The fingertip is a half circle of diameter 3. It starts on its left side (180°) and
         // sweeps −180° over the top to (12, 4), where the line down the finger's right side
         // begins.
         hand.arcTo(QRectF(9, 2.5, 3, 3), 180, -180);
         hand.lineTo(12, 11);
         hand.lineTo(18, 12);
         hand.quadTo(20, 12.5, 19.5, 15);
         hand.lineTo(18.5, 19);
         hand.quadTo(18, 21.5, 15, 21.5);
         hand.lineTo(11, 21.5);
         hand.quadTo(9, 21.5, 8, 19.5);
         hand.lineTo(5, 14.5);
         hand.quadTo(4.5, 12.5, 6.5, 12.5);
         hand.lineTo(9, 15);
         p.drawPath(hand);
       }},
      {"checkmark.circle.fill",
       [](QPainter& p, const QColor& c) {
         QPainterPath disc, mark;
         disc.addEllipse(QPointF(12, 12), 10, 10);
         QPainterPathStroker pen;
         pen.setWidth(2.4);
         pen.setCapStyle(Qt::RoundCap);
         pen.setJoinStyle(Qt::RoundJoin);
         QPainterPath tick;
         tick.moveTo(7, 12.5);
         tick.lineTo(10.5, 16);
         tick.lineTo(17, 8.5);
         p.setPen(Qt::NoPen);
         p.setBrush(c);
         // The tick becomes a 2.4-wide round-capped outline and is cut out of the disc, so the
         // mark shows whatever lies behind the symbol.
         p.drawPath(disc.subtracted(pen.createStroke(tick)));
       }},
      {"arrow.triangle.2.circlepath",
       [](QPainter& p, const QColor& c) {
         p.setPen(stroke(c, 1.9));
         p.setBrush(Qt::NoBrush);
         // The two 140° arcs run from 30° to 170° and from 210° to 350°. This leaves 40° gaps on
         // the right and left, where the filled arrowheads sit.
         p.drawArc(QRectF(4, 4, 16, 16), 30 * 16, 140 * 16);
         p.drawArc(QRectF(4, 4, 16, 16), 210 * 16, 140 * 16);
         p.setPen(Qt::NoPen);
         p.setBrush(c);
         p.drawPolygon(QPolygonF({{20.5, 5}, {21, 11}, {15.5, 9.5}}));
         p.drawPolygon(QPolygonF({{3.5, 19}, {3, 13}, {8.5, 14.5}}));
       }},
  };
}

// The tray panel and menu.
std::vector<std::pair<QString, Drawing>> trayPanelAndMenu() {
  return {
      {"arrow.down.circle.fill",
       [](QPainter& p, const QColor& c) {
         QPainterPath disc;
         disc.addEllipse(QPointF(12, 12), 10.5, 10.5);
         QPainterPath stem;
         stem.addRect(QRectF(10.9, 6, 2.2, 9));
         QPainterPath head;
         head.moveTo(7.2, 12.2);
         head.lineTo(12, 17.6);
         head.lineTo(16.8, 12.2);
         head.closeSubpath();
         // Stem and head are united before the subtraction, so the arrow cut from the disc is a
         // single hole with no seam where they meet.
         fill(p, c, disc.subtracted(stem.united(head)));
       }},
      {"hand.raised.slash.fill",
       [](QPainter& p, const QColor& c) {
         // Three fingers and a thumb with room between them, on the 1.5-unit
         // grid that is one pixel at 16 px: four touching fingers ran together
         // into one blob there. The slash's gap is narrow so the hand survives it.
         QPainterPath hand;
         hand.addRoundedRect(QRectF(6, 10.5, 12, 12), 4.5, 4.5);
         // Three fingers, each 3 wide, at x 6, 10.5 and 15; the middle one starts highest, at y
         // 1.5.
         for (const auto& [x, top] : {std::pair{6.0, 4.5}, {10.5, 1.5}, {15.0, 4.5}}) {
           hand.addRoundedRect(QRectF(x, top, 3, 13.5), 1.5, 1.5);
         }
         // The thumb sits at x 1.5 to 4.5, and the square from x 3 to 7.5 joins it to the palm.
         hand.addRoundedRect(QRectF(1.5, 10.5, 3, 9), 1.5, 1.5);
         hand.addRect(QRectF(3, 15, 4.5, 4.5));
         // band(half) is a diagonal strip from (1.5, 1.5) to (22.5, 22.5) whose corners are offset
         // by half along each axis. The wide band(1.7) is cut from the hand and the narrow
         // band(0.8) is added back as the slash, leaving a gap of about (1.7 − 0.8)·√2 ≈ 1.27
         // units on each side.
         auto band = [](double half) {
           QPainterPath b;
           b.moveTo(1.5 - half, 1.5 + half);
           b.lineTo(1.5 + half, 1.5 - half);
           b.lineTo(22.5 + half, 22.5 - half);
           b.lineTo(22.5 - half, 22.5 + half);
           b.closeSubpath();
           return b;
         };
         fill(p, c, solid(hand).subtracted(band(1.7)).united(band(0.8)));
       }},
      {"ipad.and.iphone",
       [](QPainter& p, const QColor& c) {
         QPainterPathStroker outline;
         outline.setWidth(1.6);
         QPainterPath tablet;
         tablet.addRoundedRect(QRectF(2, 3, 14, 18), 2.2, 2.2);
         QPainterPath phoneRoom;
         phoneRoom.addRoundedRect(QRectF(12.8, 8.3, 10, 15), 2.6, 2.6);
         QPainterPath phone;
         phone.addRoundedRect(QRectF(14.5, 10, 7, 11.5), 1.8, 1.8);
         // The tablet's stroked outline loses the region around the phone and then gains the
         // phone's own stroked outline, so a gap separates the two frames.
         QPainterPath shape = outline.createStroke(tablet).subtracted(phoneRoom).united(outline.createStroke(phone));
         shape.addRect(QRectF(16.8, 18.7, 2.4, 1.3));
         // solid() merges the small bar with the phone's outline, which it overlaps, so the
         // odd-even rule leaves no hole there.
         fill(p, c, solid(shape));
       }},
      {"wifi",
       [](QPainter& p, const QColor& c) {
         p.setPen(stroke(c, 2.1));
         p.setBrush(Qt::NoBrush);
         for (double r : {5.5, 10.5, 15.5}) {
           // Three arcs of radius 5.5, 10.5 and 15.5, all centred on the dot at (12, 19), each
           // spanning 50° to 130°, that is 40° either side of straight up.
           p.drawArc(QRectF(12 - r, 19 - r, 2 * r, 2 * r), 50 * 16, 80 * 16);
         }
         QPainterPath dot;
         dot.addEllipse(QPointF(12, 19), 1.9, 1.9);
         fill(p, c, dot);
       }},
      {"ellipsis",
       [](QPainter& p, const QColor& c) {
         QPainterPath dots;
         for (double x : {5.0, 12.0, 19.0}) dots.addEllipse(QPointF(x, 12), 1.9, 1.9);
         fill(p, c, dots);
       }},
      {"qrcode", qrCode},
      {"wand.and.stars",
       [](QPainter& p, const QColor& c) {
         // The wand runs from the lower left to (15, 9); the largest sparkle sits just beyond its
         // tip, with two smaller ones on either side.
         p.setPen(stroke(c, 2));
         p.drawLine(QPointF(3.5, 20.5), QPointF(15, 9));
         sparkle(p, c, QPointF(17.5, 5.5), 3.8);
         sparkle(p, c, QPointF(9, 4.5), 2.3);
         sparkle(p, c, QPointF(19.5, 14), 2.3);
       }},
  };
}

// A list, not a map: a map would silently keep one of two drawings of a name.
const std::vector<std::pair<QString, Drawing>>& drawings() {
  // Built once, on the first call, in the order alerts, settings, setup, tray. That order is the
  // order names() reports and decides which of two same-named entries find() returns.
  static const std::vector<std::pair<QString, Drawing>> table = [] {
    std::vector<std::pair<QString, Drawing>> all;
    for (auto& part : {alertsAndButtons(), settingsWindow(), setupAssistant(), trayPanelAndMenu()}) {
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  }();
  return table;
}

// A linear scan; the returned pointer points into the static table and stays valid, or is null for
// an unknown name.
const Drawing* find(const QString& name) {
  for (const auto& [known, drawing] : drawings()) {
    if (known == name) return &drawing;
  }
  return nullptr;
}

}  // namespace

bool has(const QString& name) { return find(name) != nullptr; }

// Names in table order, duplicates included.
QStringList names() {
  QStringList all;
  for (const auto& entry : drawings()) all << entry.first;
  return all;
}

// An unknown name returns false before the painter is touched. Otherwise the drawing is scaled
// uniformly to the box's smaller side: a 44 × 30 box at (0, 0) gives side 30, an origin of (7, 0)
// and a scale of 1.25, so the symbol fills 30 × 30 centred horizontally.
bool paint(QPainter& painter, const QString& name, const QRectF& box, const QColor& color) {
  const Drawing* drawing = find(name);
  if (!drawing) return false;
  const double side = std::min(box.width(), box.height());
  // The drawings change pen, brush and transform freely; save and restore return the caller's
  // painter as it was, antialiasing hint included.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(box.center().x() - side / 2, box.center().y() - side / 2);
  painter.scale(side / 24.0, side / 24.0);
  (*drawing)(painter, color);
  painter.restore();
  return true;
}

}  // namespace lumenrail::HostSymbols
