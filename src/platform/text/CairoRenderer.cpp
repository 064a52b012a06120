#include <cairo.h>

#include <cmath>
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

void roundedRectPath(cairo_t* cr, const Rect& r, double radius, bool continuous) {
    radius = std::clamp(radius, 0.0, std::min(r.width(), r.height()) / 2);
    if (continuous) radius = std::min(radius * 1.1, std::min(r.width(), r.height()) / 2);
    if (radius <= 0) {
        cairo_rectangle(cr, r.minX(), r.minY(), r.width(), r.height());
        return;
    }
    const double x = r.minX(), y = r.minY(), w = r.width(), h = r.height();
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
    cairo_path_t* path = cairo_copy_path(cr);
    const int steps = shadow.radius > 0 ? 3 : 0;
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
        stroke ? cairo_fill_preserve(cr) : cairo_fill(cr);
    }
    if (stroke) {
        setColor(cr, stroke->color);
        cairo_set_line_width(cr, stroke->width);
        cairo_set_line_join(cr, stroke->roundJoins ? CAIRO_LINE_JOIN_ROUND : CAIRO_LINE_JOIN_MITER);
        cairo_stroke(cr);
    }
    cairo_new_path(cr);
}

class CairoRenderer final : public DisplayRenderer {
public:
    void render(const DisplayList& list, double scale, ImageBuffer& into,
                std::optional<Rect> damage) override {
        if (!std::isfinite(scale) || scale <= 0) scale = 1;
        const auto pixels = [&](double points) {
            if (!std::isfinite(points) || points <= 0) return 0;
            return static_cast<int>(std::min(std::ceil(points * scale - 1e-6), double(kMaxPixels)));
        };
        const int width = pixels(list.size.width);
        const int height = pixels(list.size.height);
        if (into.width != width || into.height != height) {
            into.width = width;
            into.height = height;
            into.pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
            damage.reset();
        }
        if (width == 0 || height == 0) return;
        std::unique_ptr<cairo_surface_t, CairoDestroy> surface(cairo_image_surface_create_for_data(
            reinterpret_cast<unsigned char*>(into.pixels.data()), CAIRO_FORMAT_ARGB32, width,
            height, width * 4));
        std::unique_ptr<cairo_t, CairoDestroy> owner(cairo_create(surface.get()));
        cairo_t* cr = owner.get();
        cairo_scale(cr, scale, scale);
        if (damage && finite(*damage)) {
            // Whole pixels, so the edge of the damage is cleared and redrawn completely.
            const double x0 = std::floor(damage->minX() * scale) / scale;
            const double y0 = std::floor(damage->minY() * scale) / scale;
            const double x1 = std::ceil(damage->maxX() * scale) / scale;
            const double y1 = std::ceil(damage->maxY() * scale) / scale;
            cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
            cairo_clip(cr);
        }
        cairo_save(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        cairo_paint(cr);
        cairo_restore(cr);
        // Updating the context marks every cached layout changed, so all text would be shaped
        // again on every frame; the transformation only changes with the scale.
        if (contextScale_ != scale) {
            pango_cairo_update_context(cr, layouts_.context());
            contextScale_ = scale;
        }
        draw(cr, list);
        cairo_surface_flush(surface.get());
    }

private:
    enum class Group { clip, opacity, translate };

    void draw(cairo_t* cr, const DisplayList& list) {
        std::vector<Group> groups;
        std::vector<double> opacities;
        auto pop = [&](Group kind) {
            // A pop without its push is ignored rather than unbalancing the drawing.
            if (groups.empty() || groups.back() != kind) return;
            groups.pop_back();
            if (kind == Group::opacity) {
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
                if (!finite(e->rect) || e->rect.width() <= 0 || e->rect.height() <= 0) continue;
                cairo_save(cr);
                cairo_translate(cr, e->rect.midX(), e->rect.midY());
                cairo_scale(cr, e->rect.width() / 2, e->rect.height() / 2);
                cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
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
                cairo_clip(cr);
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
                groups.push_back(Group::translate);
                if (std::isfinite(tr->offset.x) && std::isfinite(tr->offset.y))
                    cairo_translate(cr, tr->offset.x, tr->offset.y);
            } else if (std::holds_alternative<PopTranslateItem>(item)) {
                pop(Group::translate);
            }
        }
        while (!groups.empty()) pop(groups.back());
    }

    void drawText(cairo_t* cr, const TextItem& t) {
        if (t.text.empty() || !std::isfinite(t.origin.x) || !std::isfinite(t.origin.y)) return;
        const LaidOutText& text = layouts_.get(t.text, t.layout);
        if (t.shadow) {
            cairo_save(cr);
            setColor(cr, t.shadow->color);
            PangoLayouts::show(cr, text, t.origin.x + t.shadow->offset.x,
                               t.origin.y + t.shadow->offset.y, false);
            cairo_restore(cr);
        }
        if (t.outline && t.outline->width > 0) {
            // Outline first, then the fill over it, so the stroke only widens the glyphs.
            cairo_new_path(cr);
            PangoLayouts::show(cr, text, t.origin.x, t.origin.y, true);
            setColor(cr, t.outline->color);
            cairo_set_line_width(cr, t.outline->width);
            cairo_set_line_join(
                cr, t.outline->roundJoins ? CAIRO_LINE_JOIN_ROUND : CAIRO_LINE_JOIN_MITER);
            cairo_stroke_preserve(cr);
            setColor(cr, t.color);
            cairo_fill(cr);
            return;
        }
        setColor(cr, t.color);
        PangoLayouts::show(cr, text, t.origin.x, t.origin.y, false);
    }

    PangoLayouts layouts_;
    double contextScale_ = 0;  // the scale the Pango context was last updated for
};

}  // namespace

std::unique_ptr<DisplayRenderer> makeCairoRenderer() {
    return std::make_unique<CairoRenderer>();
}

}  // namespace ovra
