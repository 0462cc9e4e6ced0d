// Every model's saved state is one struct that lists its members once (fields()). Two ways that
// a member could still be lost are checked here for the whole board:
// - a member left out of the list: the members listed must tile the struct, each where the one
//   before ends (give or take its alignment), down to the nested structs;
// - a member that save(), restore() or the digest pass by: each field of each model's state,
//   changed one at a time and restored, is either refused by the model's checks or changes the
//   board's digest and comes back from save() exactly as it went in.
#include <gtest/gtest.h>

#include <cxxabi.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "sim/core/state_io.h"
#include "sim/board/snapshot_file.h"
#include "support/booted_board.h"

namespace {

using sim::HasFields;

template <class T>
std::string name_of() {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status), std::free);
    return status == 0 ? d.get() : typeid(T).name();
}

template <class T>
struct Element {
    using type = void;
};
template <class T, std::size_t N>
struct Element<std::array<T, N>> {
    using type = T;
};
template <class T>
struct Element<std::vector<T>> {
    using type = T;
};
template <class T>
struct Element<std::optional<T>> {
    using type = T;
};

// ---- the members listed tile the struct ----

struct Member {
    std::size_t offset, size, align;
    std::string type;
};

class LayoutCheck {
public:
    template <class T>
    void check() {
        if constexpr (HasFields<T>) {
            if (!seen_.insert(name_of<T>()).second) return;
            auto object = std::make_unique<T>();
            std::vector<Member> members;
            bool inside = true;
            const auto* base = reinterpret_cast<const char*>(object.get());
            auto note = [&](auto&... m) {
                (
                    [&](auto& member) {
                        using M = std::remove_cvref_t<decltype(member)>;
                        const auto* at = reinterpret_cast<const char*>(&member);
                        if (at < base || at + sizeof(M) > base + sizeof(T)) inside = false;
                        members.push_back({static_cast<std::size_t>(at - base), sizeof(M), alignof(M), name_of<M>()});
                        descend<M>();
                    }(m),
                    ...);
            };
            T::fields(*object, note);
            if (!inside) {
                // Lists what it holds elsewhere (the screen behind its shared pointer): nothing
                // to tile.
                outside_.push_back(name_of<T>());
                return;
            }
            std::size_t end = 0;
            for (const Member& m : members) {
                const std::size_t expected = (end + m.align - 1) / m.align * m.align;
                if (m.offset != expected) {
                    faults_.push_back(name_of<T>() + ": " + std::to_string(m.offset - std::min(m.offset, end)) +
                                      " bytes before the member of type " + m.type + " at " +
                                      std::to_string(m.offset) + " are not listed");
                }
                end = std::max(end, m.offset + m.size);
            }
            const std::size_t whole = (end + alignof(T) - 1) / alignof(T) * alignof(T);
            if (whole != sizeof(T)) {
                faults_.push_back(name_of<T>() + ": its last " + std::to_string(sizeof(T) - end) +
                                  " bytes are not listed");
            }
        } else if constexpr (!std::is_void_v<typename Element<T>::type>) {
            descend<typename Element<T>::type>();
        }
    }
    const std::vector<std::string>& faults() const { return faults_; }
    const std::vector<std::string>& outside() const { return outside_; }
    std::size_t structs() const { return seen_.size(); }

private:
    template <class M>
    void descend() {
        check<M>();
    }
    std::set<std::string> seen_;
    std::vector<std::string> faults_;
    std::vector<std::string> outside_;
};

TEST(StateFields, EveryMemberOfEveryModelsStateIsListed) {
    LayoutCheck layout;
    layout.check<sim::Board::State>();
    // A splitter keeps its origin and length limit, which the line it cuts gives it and a
    // restore keeps: the only members a state may hold without listing them.
    const std::string splitter = "sim::FrameSplitter: 16 bytes before";
    std::vector<std::string> faults;
    for (const std::string& f : layout.faults()) {
        if (f.rfind(splitter, 0) != 0) faults.push_back(f);
    }
    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
    EXPECT_GT(layout.structs(), 20u) << "the walk reached the nested structs";
    EXPECT_EQ(layout.outside(), std::vector<std::string>{"sim::Display::SharedScreen"});
}

// The check itself, on structs with a member left out of their list.
struct Whole {
    std::uint32_t a = 0;
    std::uint64_t b = 0;
    std::uint16_t c = 0;
    template <class S, class F>
    static void fields(S& s, F&& f) {
        f(s.a, s.b, s.c);
    }
};
struct MiddleLeftOut {
    std::uint32_t a = 0;
    std::uint64_t b = 0;
    std::uint64_t c = 0;
    template <class S, class F>
    static void fields(S& s, F&& f) {
        f(s.a, s.c);
    }
};
struct LastLeftOut {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    template <class S, class F>
    static void fields(S& s, F&& f) {
        f(s.a);
    }
};
struct NestedLeftOut {
    Whole whole;
    std::array<LastLeftOut, 2> inner;
    template <class S, class F>
    static void fields(S& s, F&& f) {
        f(s.whole, s.inner);
    }
};

TEST(StateFields, TheCheckFindsAMemberLeftOut) {
    struct Case {
        const char* name;
        void (LayoutCheck::*check)();
        std::size_t faults;
    };
    const Case cases[] = {
        {"all listed", &LayoutCheck::check<Whole>, 0},
        {"the middle one left out", &LayoutCheck::check<MiddleLeftOut>, 1},
        {"the last one left out", &LayoutCheck::check<LastLeftOut>, 1},
        {"left out in a struct inside an array", &LayoutCheck::check<NestedLeftOut>, 1},
    };
    for (const Case& c : cases) {
        LayoutCheck layout;
        (layout.*c.check)();
        EXPECT_EQ(layout.faults().size(), c.faults) << c.name << ": " << ::testing::PrintToString(layout.faults());
    }
}

// ---- each field changed: refused, or carried by save, restore and the digest ----

// Changes the `target`-th field met (counting from 0) in the way `how` (0, 1, 2) picks; counts
// the fields when the target is never met. Arrays of up to 32 elements count each element, longer
// ones their first and last; a vector or an optional with something in it counts what it holds,
// an empty one is a field (given an element).
struct Change {
    std::size_t target;
    unsigned how;
    std::size_t index = 0;
    bool done = false;

    template <class... A>
    void operator()(A&... a) {
        (one(a), ...);
    }
    bool here() { return !done && index++ == target; }

    template <class T>
    void one(T& v) {
        if (done) return;
        if constexpr (std::is_same_v<T, bool>) {
            if (here()) v = !v, done = true;
        } else if constexpr (std::is_enum_v<T>) {
            if (here()) v = static_cast<T>(static_cast<std::underlying_type_t<T>>(v) + 1 + how), done = true;
        } else if constexpr (std::is_floating_point_v<T>) {
            if (here()) v += how == 0 ? 0.5 : how == 1 ? -0.25 : 1e-3, done = true;
        } else if constexpr (std::is_integral_v<T>) {
            static constexpr T kFlips[] = {T(2), T(1), static_cast<T>(T(1) << (sizeof(T) * 8 - 1))};
            if (here()) v ^= kFlips[how], done = true;
        } else if constexpr (std::is_same_v<T, sim::Display::SharedScreen>) {
            // The pixels are shared with the board's own state until one is drawn on.
            one(v.edit());
        } else if constexpr (HasFields<T>) {
            T::fields(v, *this);
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (here()) v += how == 0 ? "7" : "x", done = true;
        } else {
            each(v);
        }
    }
    template <class T, std::size_t N>
    void each(std::array<T, N>& a) {
        for (std::size_t k = 0; k < N; ++k) {
            if (N <= 32 || k == 0 || k == N - 1) one(a[k]);
        }
    }
    template <class T>
    void each(std::vector<T>& v) {
        if (!v.empty()) {
            one(v.front());
        } else if (here()) {
            v.emplace_back();
            done = true;
        }
    }
    template <class T>
    void each(std::optional<T>& o) {
        if (o) {
            one(*o);
        } else if (here()) {
            o.emplace();
            done = true;
        }
    }
};

std::vector<std::uint8_t> bytes_of(const sim::Board::State& s) {
    sim::StateWriter w;
    w(s);
    return std::move(w.bytes());
}

class ChangedFields : public testing_support::BootedBoard {
protected:
    void SetUp() override {
        BootedBoard::SetUp();
        // Something under way everywhere: a page with its readings, a frame from the PC, a key
        // bouncing, a text request open.
        touch(0x00, 0x04);
        run(sim::milliseconds(40));
        board.pc().send({0xAA, 0x70, 0x0E, 0xCC, 0x33, 0xC3, 0x3C});
        board.io().press(2, {3, sim::microseconds(120)});
        run(sim::microseconds(700));
        other.load(QELVANO_ELF);
    }
    sim::Board other;
};

TEST_F(ChangedFields, EachFieldOfEachModelIsRefusedOrCarriedByTheDigestAndTheRestore) {
    const sim::Board::State base = board.save();
    const std::uint64_t base_digest = board.digest();
    other.restore(base);
    ASSERT_EQ(other.digest(), base_digest);

    // The parts by their place in the state's list, with their names.
    const char* const kParts[] = {"machine", "system control", "pins", "gpio", "uart0", "uart1", "timer0",
                                  "adc", "board io", "display", "pc line", "display line", "boot loader"};
    constexpr std::size_t kCount = std::size(kParts);
    // Applies `change` to part `p` of `s`; false if there is no such part.
    const auto change_part = [](sim::Board::State& s, std::size_t p, Change& change) {
        std::size_t k = 0;
        sim::Board::State::fields(s, [&](auto&... parts) { ((k++ == p ? change.one(parts) : void()), ...); });
        return p < k;
    };
    ASSERT_FALSE(([&] {
        sim::Board::State s = base;
        Change c{~std::size_t{0}, 0};
        return change_part(s, kCount, c);
    })()) << "a part of the state without a name here";

    std::size_t total = 0, carried = 0;
    for (std::size_t p = 0; p < kCount; ++p) {
        sim::Board::State counting = base;
        Change count{~std::size_t{0}, 0};
        ASSERT_TRUE(change_part(counting, p, count));
        std::size_t part_carried = 0;
        for (std::size_t field = 0; field < count.index; ++field) {
            ++total;
            bool accepted = false;
            for (unsigned how = 0; how < 3 && !accepted; ++how) {
                sim::Board::State changed = base;
                Change c{field, how};
                change_part(changed, p, c);
                ASSERT_TRUE(c.done);
                try {
                    other.restore(changed);
                    accepted = true;
                } catch (const sim::SnapshotError&) {
                    continue;  // the model's checks saw it
                }
                const std::string where = std::string(kParts[p]) + ", field " + std::to_string(field) + " changed " +
                                          std::to_string(how);
                EXPECT_NE(other.digest(), base_digest) << where << ": the digest did not see it";
                EXPECT_TRUE(bytes_of(other.save()) == bytes_of(changed)) << where << ": save() does not give it back";
            }
            if (accepted) ++part_carried;
        }
        carried += part_carried;
        EXPECT_GT(part_carried, 0u) << kParts[p] << ": every change refused";
    }
    std::printf("[ measure  ] %zu fields changed one at a time: %zu restored and carried, %zu refused\n", total,
                carried, total - carried);
    EXPECT_GT(total, 300u);
    // Most changes are states a board can hold: the fields are not merely refused.
    EXPECT_GT(carried * 4, total * 3);
}

}  // namespace
