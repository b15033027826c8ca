// The configuration records as Data::SyncConfig, Socks and SocksWs carry them. They are read
// leniently: a missing field, or one whose value has the wrong type, takes its default.
#include "ipc/json_codec.hpp"

namespace korvane::ipc::detail {

using vmk_common::config::Config;
using vmk_common::config::Config2;
using vmk_common::config::KeyPair;
using vmk_common::config::Socks5Server;

template <>
struct Codec<KeyPair> {
  static void write(Writer& w, const KeyPair& kp) {
    w.raw('[');
    w.bytes(kp.secret_key.span());
    w.raw(',');
    w.bytes(kp.public_key);
    w.raw(']');
  }
  // Exactly two arrays of integers 0 to 255: the secret key, then the public key. The secret key is
  // read straight into its wiping buffer, sized by a first pass over its text.
  static bool read(Cursor& c, Ctx ctx, KeyPair& out) {
    ArrayText array;
    if (!c.begin_array() || !c.element() || !capture_array(c, array)) return false;
    vmk_common::SecretBytes key(array.size);
    Cursor secret = array.elements_at();
    for (std::uint8_t& b : key.span()) {
      if (!secret.element() || !secret.integer(b)) return false;
    }
    if (!c.element() || !Codec<Bytes>::read(c, ctx, out.public_key) || c.element() || !c.ok()) return false;
    out.secret_key = std::move(key);
    return true;
  }
};

// The JSON type a field of type T has on the outside.
template <class T>
bool has_outer_type(Type t) {
  if constexpr (std::same_as<T, std::string>) {
    return t == Type::String;
  } else if constexpr (std::same_as<T, bool>) {
    return t == Type::Bool;
  } else if constexpr (std::integral<T>) {
    return t == Type::Int || t == Type::Uint;
  } else if constexpr (std::same_as<T, KeyPair>) {
    return t == Type::Array;
  } else {
    static_assert(std::same_as<T, std::map<std::string, bool>> ||
                  std::same_as<T, std::map<std::string, std::string>>);
    return t == Type::Object;
  }
}

// One field of a lenient record. A value of the wrong type leaves the field at its default. Read
// straight from the text, an array or object where a different type belongs is an error; in a kept
// copy it is skipped like any other wrong value. A value of the right outer type whose inside is
// malformed (a key pair that is not two byte arrays, a map with a wrong member) also leaves the
// whole field at its default, never partly filled: such a container is passed over first and read
// from its own text, so a failed read leaves the message's cursor behind the value.
template <class T, class Form>
struct LenientField {
  static bool read(Cursor& c, Ctx ctx, T& out) {
    const auto type = c.peek();
    if (!type) return false;
    const bool container = *type == Type::Array || *type == Type::Object;
    if (!has_outer_type<T>(*type)) return (ctx.buffered || !container) && c.skip();
    T value{};
    if (!container) {
      // A scalar of the right type is consumed whole even when it does not fit (an integer out of range).
      if (Codec<T>::read(c, ctx, value)) out = std::move(value);
      return c.ok();
    }
    std::string_view text;
    const std::uint32_t depth = c.depth();
    if (!c.capture(text, false)) return false;
    Cursor inner(text, c.max_depth(), depth);
    if (Codec<T>::read(inner, ctx, value) && inner.finish()) out = std::move(value);
    return true;
  }
};
template <class T>
struct LenientField<T, StrictForm> {
  static bool read(Cursor& c, Ctx ctx, T& out) { return Codec<T>::read(c, ctx, out); }
};
template <class Fd>
using LenientFieldOf = LenientField<typename FieldOf<Fd>::type, typename FieldOf<Fd>::form>;

// A lenient record: an object (members in any order, unknown ones skipped, a repeated field an
// error, missing fields at their defaults) or an array of at most as many values as there are
// fields, in declaration order.
template <class R, class... F>
bool read_lenient_record(Cursor& c, Ctx ctx, R& out, const std::tuple<F...>& fields) {
  out = R{};
  const auto type = c.peek();
  if (type == Type::Object) {
    if (!c.begin_object()) return false;
    return read_object_fields(c, fields,
                              [&](const auto& f) {
                                return LenientFieldOf<std::remove_cvref_t<decltype(f)>>::read(
                                    c, ctx, out.*(f.member));
                              })
        .has_value();
  }
  if (type == Type::Array) {
    if (!c.begin_array()) return false;
    // The elements in declaration order, as many as there are, at most one per field.
    bool ended = false;
    const bool read_all = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return ((ended || (ended = !c.element()) ||
               LenientFieldOf<F>::read(c, ctx, out.*(std::get<I>(fields).member))) &&
              ...);
    }
    (std::index_sequence_for<F...>{});
    if (!read_all || !c.ok()) return false;
    return ended || (!c.element() && c.ok());
  }
  return false;
}

constexpr auto socks5_fields = std::tuple{
    field("proxy", &Socks5Server::proxy),
    field("username", &Socks5Server::username),
    field("password", &Socks5Server::password),
};

constexpr auto config_fields = std::tuple{
    field("id", &Config::id),
    field("enc_id", &Config::enc_id),
    field("password", &Config::password),
    field("salt", &Config::salt),
    field("key_pair", &Config::key_pair),
    field("key_confirmed", &Config::key_confirmed),
    field("keys_confirmed", &Config::keys_confirmed),
};

constexpr auto config2_fields = std::tuple{
    field("rendezvous_server", &Config2::rendezvous_server),
    field("nat_type", &Config2::nat_type),
    field("serial", &Config2::serial),
    field("unlock_pin", &Config2::unlock_pin),
    field("trusted_devices", &Config2::trusted_devices),
    field<StrictForm>("socks", &Config2::socks),
    field("options", &Config2::options),
};

void Codec<Socks5Server>::write(Writer& w, const Socks5Server& s) {
  write_record(w, s, socks5_fields);
}

bool Codec<Socks5Server>::read(Cursor& c, Ctx ctx, Socks5Server& out) {
  return read_lenient_record(c, ctx, out, socks5_fields);
}

void Codec<Config>::write(Writer& w, const Config& c) {
  // "id" is left out while the ID is empty.
  w.raw('{');
  if (!c.id.empty()) {
    w.key("id");
    w.string(c.id);
    w.raw(',');
  }
  w.key("enc_id");
  w.string(c.enc_id);
  w.raw(",\"password\":");
  w.string(c.password);
  w.raw(",\"salt\":");
  w.string(c.salt);
  w.raw(",\"key_pair\":");
  Codec<KeyPair>::write(w, c.key_pair);
  w.raw(",\"key_confirmed\":");
  w.boolean(c.key_confirmed);
  w.raw(",\"keys_confirmed\":");
  Codec<std::map<std::string, bool>>::write(w, c.keys_confirmed);
  w.raw('}');
}

bool Codec<Config>::read(Cursor& c, Ctx ctx, Config& out) {
  return read_lenient_record(c, ctx, out, config_fields);
}

void Codec<Config2>::write(Writer& w, const Config2& c) {
  write_record(w, c, config2_fields);
}

bool Codec<Config2>::read(Cursor& c, Ctx ctx, Config2& out) {
  return read_lenient_record(c, ctx, out, config2_fields);
}

}  // namespace korvane::ipc::detail
