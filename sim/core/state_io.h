// The saved state of a model as bytes, for snapshot files.
//
// A model's State is plain data: numbers, enums, booleans, std::array, std::vector,
// std::optional, std::string and structs of these. A struct lists its members once, for writing
// and reading alike:
//
//     struct State {
//         std::uint32_t a; std::vector<Time> b;
//         template <class S, class F> static void fields(S& s, F&& f) { f(s.a, s.b); }
//     };
//
// Numbers are written little-endian at their own width, a vector or a string as a 32-bit count
// and its elements, an optional or a boolean as a byte 0/1 (and the optional's value).
// StateHasher takes the same bytes into their hash without keeping them.
// StateReader throws SnapshotError when the bytes run out, a count cannot be right or a boolean
// byte is neither 0 nor 1. What a model can hold besides is checked by its restore() (require()).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace sim {

class SnapshotError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};


// For the checks of a state to restore: throws SnapshotError(what) unless `ok`.
inline void require(bool ok, const std::string& what) {
    if (!ok) throw SnapshotError(what);
}

// Any visitor of a State's members, to tell the structs that list their members.
struct FieldVisitor {
    template <class... A>
    void operator()(A&...) const;
};

template <class T>
concept HasFields = requires(T& t, FieldVisitor& v) { T::fields(t, v); };

// Writes a state to a sink: StateWriter keeps the bytes, StateHasher only their hash (the same
// as state_hash() of the bytes), for a digest that copies nothing.
template <class Sink>
class StateOut {
public:
    template <class... T>
    void operator()(const T&... values) {
        (put(values), ...);
    }

protected:
    Sink sink_;

private:
    template <class T>
    void put(const T& v) {
        if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
            sink_.add(reinterpret_cast<const std::uint8_t*>(&v), sizeof v);
        } else if constexpr (HasFields<T>) {
            T::fields(v, *this);
        } else {
            put_other(v);
        }
    }
    template <class T, std::size_t N>
    void put_other(const std::array<T, N>& a) {
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
            sink_.add(reinterpret_cast<const std::uint8_t*>(a.data()), sizeof(T) * N);  // as one by one
        } else {
            for (const T& e : a) put(e);
        }
    }
    template <class T>
    void put_other(const std::vector<T>& v) {
        put(static_cast<std::uint32_t>(v.size()));
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
            sink_.add(reinterpret_cast<const std::uint8_t*>(v.data()), sizeof(T) * v.size());  // as one by one
        } else {
            for (const T& e : v) put(e);
        }
    }
    void put_other(const std::vector<bool>&) = delete;
    void put_other(const std::string& s) {
        put(static_cast<std::uint32_t>(s.size()));
        sink_.add(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    }
    template <class T>
    void put_other(const std::optional<T>& o) {
        put(static_cast<std::uint8_t>(o.has_value()));
        if (o) put(*o);
    }
};

struct ByteSink {
    std::vector<std::uint8_t> out;
    void add(const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); }
};

struct HashSink {
    std::uint64_t hash = 0xCBF29CE484222325ULL;  // FNV-1a, as state_hash()
    void add(const std::uint8_t* p, std::size_t n) {
        std::uint64_t h = hash;
        for (std::size_t k = 0; k < n; ++k) {
            h ^= p[k];
            h *= 0x100000001B3ULL;
        }
        hash = h;
    }
};

// FNV-1a (64 bits) of bytes: the hash of a state and of a snapshot file's state.
inline std::uint64_t state_hash(const std::uint8_t* p, std::size_t n) {
    HashSink h;
    h.add(p, n);
    return h.hash;
}

class StateWriter : public StateOut<ByteSink> {
public:
    std::vector<std::uint8_t>& bytes() { return sink_.out; }
};

class StateHasher : public StateOut<HashSink> {
public:
    std::uint64_t hash() const { return sink_.hash; }
};

class StateReader {
public:
    StateReader(const std::uint8_t* data, std::size_t size) : at_(data), end_(data + size) {}

    template <class... T>
    void operator()(T&... values) {
        (get(values), ...);
    }
    std::size_t left() const { return static_cast<std::size_t>(end_ - at_); }

private:
    void need(std::size_t n) const {
        if (left() < n) throw SnapshotError("the state ends early");
    }
    template <class T>
    void get(T& v) {
        if constexpr (std::is_same_v<T, bool>) {
            std::uint8_t b = 0;
            get(b);
            if (b > 1) throw SnapshotError("the state holds a value that cannot be right");
            v = b != 0;
        } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
            need(sizeof v);
            std::memcpy(&v, at_, sizeof v);
            at_ += sizeof v;
        } else if constexpr (HasFields<T>) {
            T::fields(v, *this);
        } else {
            get_other(v);
        }
    }
    std::uint32_t count(std::size_t element) {
        std::uint32_t n = 0;
        get(n);
        // Every element takes a byte at least: a count beyond the bytes left is not a state.
        if (element != 0 && n > left()) throw SnapshotError("the state ends early");
        return n;
    }
    template <class T, std::size_t N>
    void get_other(std::array<T, N>& a) {
        for (T& e : a) get(e);
    }
    template <class T>
    void get_other(std::vector<T>& v) {
        const std::uint32_t n = count(1);
        v.clear();
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
            need(std::size_t{n} * sizeof(T));
            v.resize(n);
            std::memcpy(v.data(), at_, std::size_t{n} * sizeof(T));  // as one by one
            at_ += std::size_t{n} * sizeof(T);
        } else {
            v.reserve(n);
            for (std::uint32_t k = 0; k < n; ++k) get(v.emplace_back());
        }
    }
    void get_other(std::string& s) {
        const std::uint32_t n = count(1);
        need(n);
        s.assign(reinterpret_cast<const char*>(at_), n);
        at_ += n;
    }
    template <class T>
    void get_other(std::optional<T>& o) {
        std::uint8_t has = 0;
        get(has);
        if (has > 1) throw SnapshotError("the state holds a value that cannot be right");
        if (has) {
            o = T{};
            get(*o);
        } else {
            o.reset();
        }
    }

    const std::uint8_t* at_;
    const std::uint8_t* end_;
};

}  // namespace sim
