#pragma once

#include <map>

#include "platform/PointerMonitor.h"

namespace ovra {

// The pointer as the test moves it. emit() sends an event to the observers; moveTo() moves the
// pointer and, like a real pointer, reports it only as `moved` when asked.
class FakePointerMonitor final : public PointerMonitor {
public:
    Point location() const override { return location_; }
    void moveTo(Point p) { location_ = p; }

    // Moves the pointer and reports the movement.
    void move(Point p) {
        location_ = p;
        emit({PointerEvent::Kind::moved, p, false});
    }
    void click(Point p, bool local = false) {
        location_ = p;
        emit({PointerEvent::Kind::leftDown, p, local});
        emit({PointerEvent::Kind::leftUp, p, local});
    }
    void emit(const PointerEvent& event) {
        auto observers = observers_;
        for (auto& [id, handler] : observers)
            if (observers_.count(id)) handler(event);
    }

    Subscription observe(std::function<void(const PointerEvent&)> handler) override {
        const int id = next_++;
        observers_[id] = std::move(handler);
        return Subscription([this, id] { observers_.erase(id); });
    }
    Subscription pollWhilePending() override {
        ++pollers_;
        return Subscription([this] { --pollers_; });
    }

    size_t observerCount() const { return observers_.size(); }
    int pollers() const { return pollers_; }

private:
    Point location_;
    std::map<int, std::function<void(const PointerEvent&)>> observers_;
    int next_ = 0;
    int pollers_ = 0;
};

}  // namespace ovra
