/*
 * Draws a display list into a 32-bit ARGB pixel buffer with Cairo. A render fits the buffer to the
 * list's size, clips to the damage, clears that area and then draws the items in list order, with
 * a stack matching pushes to pops. Text is laid out by a layout store that renderers may share.
 * Outlined text takes a longer way: its glyphs go to a scratch surface, their coverage is widened
 * in memory and the result is painted as a mask below the fill. The scratch buffers and the last
 * scale live in the renderer without a lock, so its calls must not overlap.
 */
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/text/PangoLayouts.h"
#include "platform/text/SymbolPaths.h"
#include "platform/text/TextBackend.h"

namespace ovra {

namespace {

// Far beyond any screen: a list this large is refused rather than allocated.
constexpr int kMaxPixels = 16384;

struct CairoDestroy {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};

bool finite(const Rect& r) {
    return std::isfinite(r.minX()) && std::isfinite(r.minY()) && std::isfinite(r.width()) &&
           std::isfinite(r.height());
}

void setColor(cairo_t* cr, const Color& c) {
    cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
}

// The radius is capped at half the shorter side, and again after the tenth that `continuous` adds:
// on a 100 by 20 rectangle 5 becomes 5.5, while 30 becomes 10 either way. Width and height must
// not be negative, or the clamp's bounds would be reversed.
void roundedRectPath(cairo_t* cr, const Rect& r, double radius, bool continuous) {
    radius = std::clamp(radius, 0.0, std::min(r.width(), r.height()) / 2);
    if (continuous) radius = std::min(radius * 1.1, std::min(r.width(), r.height()) / 2);
    if (radius <= 0) {
        cairo_rectangle(cr, r.minX(), r.minY(), r.width(), r.height());
        return;
    }
    const double x = r.minX(), y = r.minY(), w = r.width(), h = r.height();
    // cairo_arc draws a line from the current point to its start. That gives the straight sides
    // between the corners, and it is why a new subpath must begin here: a leftover point would be
    // joined to the shape.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - radius, y + radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, x + w - radius, y + h - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, x + radius, y + h - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

void appendPath(cairo_t* cr, const Path& path) {
    // Quadratic curves as the cubic curves Cairo draws.
    double cx = 0, cy = 0;
    for (const auto& e : path.elements) {
        switch (e.kind) {
            case PathElement::Kind::move:
                cairo_move_to(cr, e.p1.x, e.p1.y);
                cx = e.p1.x, cy = e.p1.y;
                break;
            case PathElement::Kind::line:
                cairo_line_to(cr, e.p1.x, e.p1.y);
                cx = e.p1.x, cy = e.p1.y;
                break;
            case PathElement::Kind::quad:
                // The curve's start is needed to raise its degree, hence cx and cy. From (0,0)
                // with control (3,3) to (6,0) the cubic's controls are (2,2) and (4,2), two thirds
                // of the way from either end to the control.
                cairo_curve_to(cr, cx + 2.0 / 3 * (e.p1.x - cx), cy + 2.0 / 3 * (e.p1.y - cy),
                               e.p2.x + 2.0 / 3 * (e.p1.x - e.p2.x),
                               e.p2.y + 2.0 / 3 * (e.p1.y - e.p2.y), e.p2.x, e.p2.y);
                cx = e.p2.x, cy = e.p2.y;
                break;
            case PathElement::Kind::cubic:
                cairo_curve_to(cr, e.p1.x, e.p1.y, e.p2.x, e.p2.y, e.p3.x, e.p3.y);
                cx = e.p3.x, cy = e.p3.y;
                break;
            case PathElement::Kind::close:
                cairo_close_path(cr);
                break;
        }
    }
}

// A soft shadow of the current path: a few widening strokes and a fill, fading outwards.
void shadowCurrentPath(cairo_t* cr, const Shadow& shadow) {
    cairo_save(cr);
    cairo_translate(cr, shadow.offset.x, shadow.offset.y);
    // Stroking and filling use up the current path, so each pass starts from this copy, which must
    // be freed below.
    cairo_path_t* path = cairo_copy_path(cr);
    const int steps = shadow.radius > 0 ? 3 : 0;
    // A radius of 6 gives strokes 12, 8 and 4 wide, reaching 6, 4 and 2 beyond the edge. Each has
    // a quarter of the colour's alpha, so they add up towards the shape. Without a radius there
    // are no strokes, only the fill.
    for (int i = steps; i >= 1; --i) {
        cairo_new_path(cr);
        cairo_append_path(cr, path);
        setColor(cr, shadow.color.withAlpha(shadow.color.alpha / (steps + 1)));
        cairo_set_line_width(cr, 2 * shadow.radius * i / steps);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        cairo_stroke(cr);
    }
    cairo_new_path(cr);
    cairo_append_path(cr, path);
    setColor(cr, shadow.color);
    cairo_fill(cr);
    cairo_path_destroy(path);
    cairo_restore(cr);
}

void fillAndStroke(cairo_t* cr, const std::optional<Color>& fill,
                   const std::optional<Stroke>& stroke, const std::optional<Shadow>& shadow) {
    if (shadow) shadowCurrentPath(cr, *shadow);
    if (fill) {
        setColor(cr, *fill);
        // A plain fill would clear the path and leave the stroke nothing to follow.
        stroke ? cairo_fill_preserve(cr) : cairo_fill(cr);
    }
    if (stroke) {
        setColor(cr, stroke->color);
        cairo_set_line_width(cr, stroke->width);
        cairo_set_line_join(cr, stroke->roundJoins ? CAIRO_LINE_JOIN_ROUND : CAIRO_LINE_JOIN_MITER);
        cairo_stroke(cr);
    }
    // With neither fill nor stroke the path would still be there and join the next item's shape.
    cairo_new_path(cr);
}

// Sixteen bytes at a time, for the outline's passes.
using ByteLanes = uint8_t __attribute__((vector_size(16)));
// Through memcpy, because the dilation reads at offsets that are not multiples of sixteen.
ByteLanes load(const uint8_t* p) {
    ByteLanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void store(uint8_t* p, ByteLanes v) {
    std::memcpy(p, &v, sizeof v);
}
ByteLanes max(ByteLanes a, ByteLanes b) {
    // The comparison yields a mask per lane, and the choice is made lane by lane.
    return a > b ? a : b;
}
// The alpha bytes of sixteen premultiplied ARGB pixels (64 bytes, little-endian).
ByteLanes alphas(const unsigned char* p) {
    // Alpha is the last byte of each four. The first two shuffles gather eight alphas each in
    // their lower half, the upper half being filler; the last one joins the two lower halves in
    // pixel order.
    const ByteLanes a = load(p), b = load(p + 16), c = load(p + 32), d = load(p + 48);
    const ByteLanes ab =
        __builtin_shufflevector(a, b, 3, 7, 11, 15, 19, 23, 27, 31, 3, 7, 11, 15, 19, 23, 27, 31);
    const ByteLanes cd =
        __builtin_shufflevector(c, d, 3, 7, 11, 15, 19, 23, 27, 31, 3, 7, 11, 15, 19, 23, 27, 31);
    return __builtin_shufflevector(ab, cd, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
}
// v * k / 256 for k up to 256.
ByteLanes scaled(ByteLanes v, uint16_t k) {
    using WordLanes = uint16_t __attribute__((vector_size(32)));
    // Widened to 16 bits for the product, which fits: 255 * 256 is 65280. A k of 256 leaves v as
    // it is, and 128 turns 200 into 100.
    return __builtin_convertvector((__builtin_convertvector(v, WordLanes) * k) >> 8, ByteLanes);
}
// The widest outline, in pixels either side of a glyph, and the zeros kept beside each row.
constexpr double kMaxOutlineRadius = 16;
// Must be no less than the largest half width: the row pass loads sixteen bytes starting up to 16
// before a row and up to 16 past its last vector, all of which has to fall on zeros.
constexpr int kPad = 32;

class CairoRenderer final : public DisplayRenderer {
public:
    explicit CairoRenderer(std::shared_ptr<PangoLayouts> layouts) : layouts_(std::move(layouts)) {}

    void render(const DisplayList& list, double scale, ImageBuffer& into,
                std::optional<Rect> damage) override {
        if (!std::isfinite(scale) || scale <= 0) scale = 1;
        // The small subtraction keeps rounding noise from adding a pixel: 100 points at 1.1 come
        // out a hair above 110 and would otherwise round up to 111. Zero, negative and non-finite
        // sizes become 0, large ones are capped.
        const auto pixels = [&](double points) {
            if (!std::isfinite(points) || points <= 0) return 0;
            return static_cast<int>(std::min(std::ceil(points * scale - 1e-6), double(kMaxPixels)));
        };
        const int width = pixels(list.size.width);
        const int height = pixels(list.size.height);
        // After a change of size the old pixels no longer fit the picture, so the buffer is zeroed
        // and the damage ignored in favour of a full redraw.
        if (into.width != width || into.height != height) {
            into.width = width;
            into.height = height;
            into.pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
            damage.reset();
        }
        if (width == 0 || height == 0) return;
        // Cairo draws straight into the caller's pixels without owning them, so the vector must
        // not be resized while the surface lives.
        std::unique_ptr<cairo_surface_t, CairoDestroy> surface(cairo_image_surface_create_for_data(
            reinterpret_cast<unsigned char*>(into.pixels.data()), CAIRO_FORMAT_ARGB32, width,
            height, width * 4));
        std::unique_ptr<cairo_t, CairoDestroy> owner(cairo_create(surface.get()));
        cairo_t* cr = owner.get();
        cairo_scale(cr, scale, scale);
        // The damage is in points. At a scale of 1.5 a left edge at 1 lies at pixel 1.5, moves out
        // to pixel 1 and is handed to Cairo as 1 / 1.5 points. Non-finite damage sets no clip, so
        // everything is redrawn.
        if (damage && finite(*damage)) {
            // Whole pixels, so the edge of the damage is cleared and redrawn completely.
            const double x0 = std::floor(damage->minX() * scale) / scale;
            const double y0 = std::floor(damage->minY() * scale) / scale;
            const double x1 = std::ceil(damage->maxX() * scale) / scale;
            const double y1 = std::ceil(damage->maxY() * scale) / scale;
            cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
            cairo_clip(cr);
        }
        // The buffer still holds the last frame, which new drawing would blend with. The clear
        // stays inside the damage clip, and the restore brings the normal operator back.
        cairo_save(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        cairo_paint(cr);
        cairo_restore(cr);
        // Updating the context marks every cached layout changed, so all text would be shaped
        // again on every frame; the transformation only changes with the scale.
        if (contextScale_ != scale) {
            pango_cairo_update_context(cr, layouts_->context());
            contextScale_ = scale;
        }
        draw(cr, list);
        // Finishes pending drawing before the caller reads the pixels.
        cairo_surface_flush(surface.get());
    }

private:
    enum class Group { clip, opacity, translate };

    void draw(cairo_t* cr, const DisplayList& list) {
        std::vector<Group> groups;
        // One entry for each open opacity group, pushed and popped in step with `groups`.
        std::vector<double> opacities;
        // Closes the innermost group, and only if it has the given kind. After push clip, push
        // opacity, pop clip, the pop does nothing; the clip then stays in force until its own
        // later pop or the loop at the end, which closes what is left from the inside out.
        auto pop = [&](Group kind) {
            // A pop without its push is ignored rather than unbalancing the drawing.
            if (groups.empty() || groups.back() != kind) return;
            groups.pop_back();
            if (kind == Group::opacity) {
                // The group was drawn apart from the target and is blended in as one picture, so
                // items overlapping inside it do not show through each other.
                cairo_pop_group_to_source(cr);
                cairo_paint_with_alpha(cr, opacities.back());
                opacities.pop_back();
            } else {
                cairo_restore(cr);
            }
        };
        for (const auto& item : list.items) {
            if (auto* r = std::get_if<RoundedRectItem>(&item)) {
                if (!finite(r->rect) || r->rect.width() <= 0 || r->rect.height() <= 0) continue;
                roundedRectPath(cr, r->rect, r->radius, r->continuous);
                fillAndStroke(cr, r->fill, r->stroke, r->shadow);
            } else if (auto* e = std::get_if<EllipseItem>(&item)) {
                // An empty side would make the scaling below impossible to invert, and that error
                // sticks to a Cairo context, silencing whatever is drawn after it.
                if (!finite(e->rect) || e->rect.width() <= 0 || e->rect.height() <= 0) continue;
                cairo_save(cr);
                cairo_translate(cr, e->rect.midX(), e->rect.midY());
                cairo_scale(cr, e->rect.width() / 2, e->rect.height() / 2);
                cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
                // Points are transformed as they are added and the path is not part of the saved
                // state, so the ellipse survives this restore.
                cairo_restore(cr);
                fillAndStroke(cr, e->fill, std::nullopt, std::nullopt);
            } else if (auto* p = std::get_if<PathItem>(&item)) {
                appendPath(cr, p->path);
                fillAndStroke(cr, p->fill, p->stroke, p->shadow);
            } else if (auto* t = std::get_if<TextItem>(&item)) {
                drawText(cr, *t);
            } else if (auto* s = std::get_if<SymbolItem>(&item)) {
                setColor(cr, s->color);
                drawSymbol(cr, s->name, s->rect);
            } else if (auto* c = std::get_if<PushClipItem>(&item)) {
                cairo_save(cr);
                groups.push_back(Group::clip);
                cairo_set_antialias(cr,
                                    c->antialias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
                if (c->path)
                    appendPath(cr, *c->path);
                else if (finite(c->rect))
                    cairo_rectangle(cr, c->rect.minX(), c->rect.minY(),
                                    std::max(0.0, c->rect.width()),
                                    std::max(0.0, c->rect.height()));
                // A non-finite rectangle adds no path and a negative side counts as 0. Clipping to
                // such an empty area hides the group's content until the clip is popped.
                cairo_clip(cr);
                // The setting was meant for the clip's edge only; items inside the group are drawn
                // smoothly again.
                cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
            } else if (std::holds_alternative<PopClipItem>(item)) {
                pop(Group::clip);
            } else if (auto* o = std::get_if<PushOpacityItem>(&item)) {
                groups.push_back(Group::opacity);
                opacities.push_back(std::isfinite(o->opacity) ? std::clamp(o->opacity, 0.0, 1.0)
                                                              : 1);
                cairo_push_group(cr);
            } else if (std::holds_alternative<PopOpacityItem>(item)) {
                pop(Group::opacity);
            } else if (auto* tr = std::get_if<PushTranslateItem>(&item)) {
                cairo_save(cr);
                // Recorded even when the offset is not finite and nothing moves, so that the
                // matching pop still finds its group.
                groups.push_back(Group::translate);
                if (std::isfinite(tr->offset.x) && std::isfinite(tr->offset.y))
                    cairo_translate(cr, tr->offset.x, tr->offset.y);
            } else if (std::holds_alternative<PopTranslateItem>(item)) {
                pop(Group::translate);
            }
        }
        while (!groups.empty()) pop(groups.back());
    }

    // The outline: the glyphs' coverage widened by a disc of half the outline's width (a
    // dilation in device pixels), with the shadow as that shape moved by its offset, painted
    // once in the outline's colour under the fill. Stroking the glyph outlines costs tens of
    // milliseconds for two lines of CJK text, and drawing the glyphs at points around the
    // circle costs one text drawing per point; this costs one drawing and a pass over the box.
    void drawOutline(cairo_t* cr, const TextItem& t, const LaidOutText& text) {
        const Stroke& outline = *t.outline;
        const double r = std::min(outline.width, 64.0) / 2;
        const bool shadow = t.shadow && std::isfinite(t.shadow->offset.x) &&
                            std::isfinite(t.shadow->offset.y) &&
                            std::abs(t.shadow->offset.x) < 64 && std::abs(t.shadow->offset.y) < 64;
        // Room for the outline, two units to spare and the larger shadow offset: a width of 4 with
        // a shadow at (0, 3) gives 2 + 2 + 3 = 7 on each side.
        const double margin =
            r + 2 +
            (shadow ? std::max(std::abs(t.shadow->offset.x), std::abs(t.shadow->offset.y)) : 0);
        double x0 = t.origin.x + text.linesLeft - margin, y0 = t.origin.y - margin;
        double x1 = t.origin.x + text.linesLeft + text.linesWidth + margin;
        double y1 = t.origin.y + text.metrics.size.height + margin;
        // Only what the clip (the damage, a group) lets through.
        double cx0, cy0, cx1, cy1;
        cairo_clip_extents(cr, &cx0, &cy0, &cx1, &cy1);
        x0 = std::max(x0, cx0), y0 = std::max(y0, cy0);
        x1 = std::min(x1, cx1), y1 = std::min(y1, cy1);
        if (!(x1 > x0 && y1 > y0)) return;
        cairo_user_to_device(cr, &x0, &y0);
        cairo_user_to_device(cr, &x1, &y1);
        const double left = std::floor(std::min(x0, x1)), top = std::floor(std::min(y0, y1));
        const double w = std::ceil(std::max(x0, x1)) - left, h = std::ceil(std::max(y0, y1)) - top;
        // Written as a negation so that NaN is turned away too. Beyond these limits just the
        // outline is left out; drawText still draws the fill.
        if (!(w > 0 && h > 0 && w <= kMaxPixels && h <= kMaxPixels && w * h <= 1 << 24)) return;
        const int width = int(w), height = int(h);
        double scale = 1, unused = 0;
        // One horizontal unit measured in pixels. It serves both axes, which holds because the
        // renderer scales x and y alike and never rotates.
        cairo_user_to_device_distance(cr, &scale, &unused);
        const double radius = std::min(r * std::abs(scale), kMaxOutlineRadius);

        // Rows padded with zeros on both sides and rounded up to whole vectors, so the passes
        // below read and write sixteen bytes at a time without edge cases.
        const int reach = int(std::floor(radius + 0.5));
        // A width of 100 gives a span of 112 and, with the padding, a stride of 176.
        const int span = (width + 15) / 16 * 16;
        const int stride = span + 2 * kPad;
        const size_t paddedRows = size_t(height) + 2 * size_t(reach);

        // The glyphs' coverage, on the target's pixel grid.
        if (!glyphs_ || cairo_image_surface_get_width(glyphs_.get()) < span ||
            cairo_image_surface_get_height(glyphs_.get()) < height) {
            // The scratch surface only grows, in each direction by itself, so that wide and tall
            // texts taking turns do not replace it every time.
            const int gw =
                glyphs_ ? std::max(span, cairo_image_surface_get_width(glyphs_.get())) : span;
            const int gh =
                glyphs_ ? std::max(height, cairo_image_surface_get_height(glyphs_.get())) : height;
            glyphs_.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, gw, gh));
        }
        // Cairo needs a flush before its pixels are touched directly and a dirty mark after they
        // were changed; the flush further down does the same before they are read.
        cairo_surface_flush(glyphs_.get());
        unsigned char* argb = cairo_image_surface_get_data(glyphs_.get());
        const int argbStride = cairo_image_surface_get_stride(glyphs_.get());
        if (argb == nullptr) return;
        // Clears the whole span, not just the width, since the passes read full vectors. The clip
        // below then keeps glyphs out of the extra columns.
        for (int y = 0; y < height; ++y)
            std::memset(argb + size_t(y) * argbStride, 0, size_t(span) * 4);
        cairo_surface_mark_dirty(glyphs_.get());
        {
            std::unique_ptr<cairo_t, CairoDestroy> g(cairo_create(glyphs_.get()));
            cairo_rectangle(g.get(), 0, 0, width, height);
            cairo_clip(g.get());
            cairo_matrix_t m;
            // The target's own matrix, moved by whole pixels, so the glyphs land on the same
            // fractions of a pixel as the fill drawn over the outline later.
            cairo_get_matrix(cr, &m);
            m.x0 -= left;
            m.y0 -= top;
            cairo_set_matrix(g.get(), &m);
            cairo_set_source_rgba(g.get(), 0, 0, 0, 1);
            PangoLayouts::show(g.get(), text, t.origin.x, t.origin.y, false);
        }
        cairo_surface_flush(glyphs_.get());
        coverage_.resize(size_t(stride) * size_t(height));
        for (int y = 0; y < height; ++y) {
            const unsigned char* in = argb + size_t(y) * argbStride;
            uint8_t* out = coverage_.data() + size_t(y) * stride;
            // Resizing keeps old bytes, and another text may have had another stride, so the
            // padding is zeroed anew for every row.
            std::memset(out, 0, kPad);
            std::memset(out + kPad + span, 0, kPad);
            for (int x = 0; x < span; x += 16) store(out + kPad + x, alphas(in + 4 * size_t(x)));
        }

        // Dilation by a disc: row maxima over each half width the disc has, then the maximum
        // over the disc's rows.
        std::vector<int> halfWidth(size_t(reach) + 1);
        // For a radius of 3 the half widths are 3, 3, 2 and 0 for rows 0 to 3 from the centre. The
        // inner max covers a last row just outside the disc: 2.5 has a reach of 3, and 6.25 - 9 is
        // negative.
        for (int dy = 0; dy <= reach; ++dy)
            halfWidth[size_t(dy)] =
                int(std::lround(std::sqrt(std::max(0.0, radius * radius - double(dy * dy)))));
        // Sized before the loop, because `rows` keeps pointers into these buffers.
        rowMax_.resize(size_t(reach) + 1);
        std::vector<const uint8_t*> rows(size_t(reach) + 1);
        for (int dy = 0; dy <= reach; ++dy) {
            const int hw = halfWidth[size_t(dy)];
            // Neighbouring rows of the disc with equal half widths share one set of maxima, as
            // rows 0 and 1 do for a radius of 3.
            if (dy > 0 && hw == halfWidth[size_t(dy) - 1]) {
                rows[size_t(dy)] = rows[size_t(dy) - 1];
                continue;
            }
            // Rows of zeros above and below, so the column pass needs no bounds either.
            auto& out = rowMax_[size_t(dy)];
            out.resize(size_t(span) * paddedRows);
            std::memset(out.data(), 0, size_t(span) * size_t(reach));
            std::memset(out.data() + (size_t(height) + size_t(reach)) * span, 0,
                        size_t(span) * size_t(reach));
            for (int y = 0; y < height; ++y) {
                const uint8_t* in = coverage_.data() + size_t(y) * stride + kPad;
                uint8_t* o = out.data() + (size_t(y) + size_t(reach)) * span;
                for (int x = 0; x < span; x += 16) {
                    // Each output byte becomes the largest of the 2 * hw + 1 input bytes around
                    // it, for sixteen columns at once.
                    ByteLanes v = load(in + x - hw);
                    for (int k = -hw + 1; k <= hw; ++k) v = max(v, load(in + x + k));
                    store(o + x, v);
                }
            }
            rows[size_t(dy)] = out.data();
        }
        const int maskStride = span;
        mask_.resize(size_t(maskStride) * size_t(height));
        for (int y = 0; y < height; ++y) {
            uint8_t* o = mask_.data() + size_t(y) * maskStride;
            for (int x = 0; x < span; x += 16) {
                ByteLanes v{};
                // The disc is symmetric, so rows above and below share their maxima through the
                // absolute distance. Adding `reach` skips the zero rows on top: y = 0 with dy =
                // -reach reads row 0 of the buffer.
                for (int dy = -reach; dy <= reach; ++dy)
                    v = max(v, load(rows[size_t(std::abs(dy))] + (size_t(y + dy + reach)) * span +
                                    size_t(x)));
                store(o + x, v);
            }
        }
        if (shadow && outline.color.alpha > 0) {
            // The shadow in the outline's colour, at its share of the outline's opacity: the
            // shape moved by the offset, in place (rows taken before they change).
            const double share = t.shadow->color.alpha / outline.color.alpha;
            const uint16_t k =
                std::isfinite(share) ? uint16_t(std::lround(std::clamp(share, 0.0, 1.0) * 256)) : 0;
            const int sx = int(std::lround(t.shadow->offset.x * scale));
            const int sy = int(std::lround(t.shadow->offset.y * scale));
            // Only rows whose source lies inside the mask: with 10 rows, an offset of 3 fills rows
            // 3 to 9 from 0 to 6, and -3 fills 0 to 6 from 3 to 9.
            const int first = std::max(0, sy), last = std::min(height, height + sy);
            for (int i = 0; i < last - first && (sx != 0 || sy != 0); ++i) {
                // Moving down, rows are done from the bottom up, otherwise from the top, so a
                // source row is read before the shadow changes it.
                const int y = sy > 0 ? last - 1 - i : first + i;
                const uint8_t* in = mask_.data() + size_t(y - sy) * maskStride;
                uint8_t* o = mask_.data() + size_t(y) * maskStride;
                if (sx == 0) {
                    // The maximum, not the sum, leaves the outline at full strength where the
                    // shadow lies beneath it.
                    for (int x = 0; x < span; x += 16)
                        store(o + x, max(load(o + x), scaled(load(in + x), k)));
                    continue;
                }
                for (int j = 0, n = width - std::abs(sx); j < n; ++j) {
                    // The same care within a row, which matters when sy is 0 and source and target
                    // are one row: rightwards the walk starts at the right end.
                    const int x = sx > 0 ? width - 1 - j : j;
                    o[x] = std::max(o[x], uint8_t((in[x - sx] * k) >> 8));
                }
            }
        }
        // Wraps mask_ without copying, so the vector must stay as it is until this surface is
        // gone. The span, a multiple of 16, meets Cairo's stride alignment; the columns past
        // `width` are ignored.
        std::unique_ptr<cairo_surface_t, CairoDestroy> mask(cairo_image_surface_create_for_data(
            mask_.data(), CAIRO_FORMAT_A8, width, height, maskStride));
        cairo_save(cr);
        // The mask is already in device pixels, so the scale must not apply a second time. The
        // clip stays in force.
        cairo_identity_matrix(cr);
        setColor(cr, outline.color);
        cairo_mask_surface(cr, mask.get(), left, top);
        cairo_restore(cr);
    }

    void drawText(cairo_t* cr, const TextItem& t) {
        if (t.text.empty() || !std::isfinite(t.origin.x) || !std::isfinite(t.origin.y)) return;
        const LaidOutText& text = layouts_->get(t.text, t.layout);
        // An outlined text has its shadow inside the outline's mask, so it takes this way out
        // before the plain shadow. The fill comes last and covers the part of the outline that
        // lies over the glyphs.
        if (t.outline && t.outline->width > 0) {
            drawOutline(cr, t, text);
            setColor(cr, t.color);
            PangoLayouts::show(cr, text, t.origin.x, t.origin.y, false);
            return;
        }
        // Here the shadow is the text once more, moved and drawn first so that the text covers it;
        // its radius plays no part.
        if (t.shadow) {
            cairo_save(cr);
            setColor(cr, t.shadow->color);
            PangoLayouts::show(cr, text, t.origin.x + t.shadow->offset.x,
                               t.origin.y + t.shadow->offset.y, false);
            cairo_restore(cr);
        }
        setColor(cr, t.color);
        PangoLayouts::show(cr, text, t.origin.x, t.origin.y, false);
    }

    std::shared_ptr<PangoLayouts> layouts_;
    // Scratch for outlines, kept between frames.
    std::unique_ptr<cairo_surface_t, CairoDestroy> glyphs_;
    std::vector<uint8_t> coverage_;
    // Indexed by the distance from the disc's centre row.
    std::vector<std::vector<uint8_t>> rowMax_;
    std::vector<uint8_t> mask_;
    double contextScale_ = 0;  // the scale the Pango context was last updated for
};

}  // namespace

// Must not be null. Passing the same layouts to several renderers lets them share the laid-out
// text.
std::unique_ptr<DisplayRenderer> makeCairoRenderer(std::shared_ptr<PangoLayouts> layouts) {
    return std::make_unique<CairoRenderer>(std::move(layouts));
}

std::unique_ptr<DisplayRenderer> makeCairoRenderer() {
    return makeCairoRenderer(std::make_shared<PangoLayouts>());
}

}  // namespace ovra
