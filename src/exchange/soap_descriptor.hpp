// The descriptor tables of SOAP record types. A contract declares its records as plain structs
// and gives each one table: its XML type name, its namespace and its fields in wire order, each
// with a kind and an accessor. The envelope writer and reader walk these tables; no record type
// has code of its own.
//
// Member kinds: std::string (xsd:string), double (xsd:double), std::int64_t (xsd:int, held wide so
// that a value beyond 32 bits is refused when written instead of being cut), bool (xsd:boolean),
// an enumeration with a SoapEnumOf table (travels by value name), a record (always present),
// std::optional of a record (absent = xsi:nil), std::vector of a record or of std::string
// (a SOAP-encoded array).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace kestrune::soap {

enum class TKind : std::uint8_t { Text, Double, Int, Bool, Enum, Record, OptionalRecord, Array };

struct TType;

/// An enumeration: its XML type name, namespace and value names by ordinal.
struct TEnumType {
  const char* name;
  const char* ns;
  std::span<const char* const> values;
};

/// How one member type is reached; one static instance per member type.
struct TValueOps {
  TKind kind;
  /// Record, OptionalRecord, or an Array of records: the record's table.
  const TType& (*record)() = nullptr;
  /// Enum: the table, and the ordinal of the value behind a pointer to the member.
  const TEnumType& (*enumeration)() = nullptr;
  int (*getOrdinal)(const void* member) = nullptr;
  void (*setOrdinal)(void* member, int ordinal) = nullptr;
  /// OptionalRecord: the record when present (else nullptr); emplace makes a new one.
  void* (*present)(void* member) = nullptr;
  void* (*emplace)(void* member) = nullptr;
  /// Array: count, item by index, a new item at the end; item describes the items.
  std::size_t (*size)(const void* member) = nullptr;
  void* (*at)(void* member, std::size_t index) = nullptr;
  void* (*append)(void* member) = nullptr;
  const TValueOps* item = nullptr;
  /// The member's size in memory: what an array item costs the reader.
  std::size_t bytes = 0;
};

/// One field: its element name, how its value is held, and where it is in a record.
struct TField {
  const char* name;
  const TValueOps* ops;
  void* (*access)(void* record);
};

/// One record type. ns == nullptr: the namespace of the service that carries it, known only once
/// its document is read. A derived record lists its own fields; base's come first on the wire.
struct TType {
  const char* name;
  const char* ns;
  std::span<const TField> fields;
  const TType* base = nullptr;
  void* (*toBase)(void* record) = nullptr;
};

template <class T>
concept SoapRecord = requires(const T* p) {
  { SoapTypeOf(p) } -> std::same_as<const TType&>;
};

template <class E>
concept SoapEnum = std::is_enum_v<E> && requires(const E* p) {
  { SoapEnumOf(p) } -> std::same_as<const TEnumType&>;
};

/// The table of a record type (found by argument-dependent lookup in the contract's namespace).
template <SoapRecord T>
const TType& TypeOf() {
  return SoapTypeOf(static_cast<const T*>(nullptr));
}

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Value = T;
};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Value = T;
};

template <class M>
constexpr TValueOps MakeOps();

template <class M>
constexpr TValueOps WithBytes(TValueOps ops) {
  ops.bytes = sizeof(M);
  return ops;
}
template <class M>
inline constexpr TValueOps kOps = WithBytes<M>(MakeOps<M>());

template <class M>
constexpr TValueOps MakeOps() {
  if constexpr (std::is_same_v<M, std::string>) {
    return {TKind::Text};
  } else if constexpr (std::is_same_v<M, double>) {
    return {TKind::Double};
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    return {TKind::Int};
  } else if constexpr (std::is_same_v<M, bool>) {
    return {TKind::Bool};
  } else if constexpr (SoapEnum<M>) {
    TValueOps ops{TKind::Enum};
    ops.enumeration = []() -> const TEnumType& {
      return SoapEnumOf(static_cast<const M*>(nullptr));
    };
    ops.getOrdinal = [](const void* m) { return static_cast<int>(*static_cast<const M*>(m)); };
    ops.setOrdinal = [](void* m, int v) { *static_cast<M*>(m) = static_cast<M>(v); };
    return ops;
  } else if constexpr (SoapRecord<M>) {
    TValueOps ops{TKind::Record};
    ops.record = &TypeOf<M>;
    return ops;
  } else if constexpr (IsOptional<M>::value) {
    using R = typename IsOptional<M>::Value;
    static_assert(SoapRecord<R>, "only records are optional");
    TValueOps ops{TKind::OptionalRecord};
    ops.record = &TypeOf<R>;
    ops.present = [](void* m) -> void* {
      auto& o = *static_cast<M*>(m);
      return o ? &*o : nullptr;
    };
    ops.emplace = [](void* m) -> void* { return &static_cast<M*>(m)->emplace(); };
    return ops;
  } else if constexpr (IsVector<M>::value) {
    using R = typename IsVector<M>::Value;
    static_assert(SoapRecord<R> || std::is_same_v<R, std::string>, "arrays hold records or texts");
    TValueOps ops{TKind::Array};
    if constexpr (SoapRecord<R>) ops.record = &TypeOf<R>;
    ops.size = [](const void* m) { return static_cast<const M*>(m)->size(); };
    ops.at = [](void* m, std::size_t i) -> void* { return &(*static_cast<M*>(m))[i]; };
    ops.append = [](void* m) -> void* { return &static_cast<M*>(m)->emplace_back(); };
    ops.item = &kOps<R>;
    return ops;
  } else {
    static_assert(sizeof(M) == 0, "a member type the SOAP engine does not carry");
  }
}

template <auto Member>
struct MemberOf;
template <class C, class M, M C::*P>
struct MemberOf<P> {
  using Class = C;
  using Type = M;
};

}  // namespace detail

/// The descriptor entry of one member, named as it travels.
template <auto Member>
constexpr TField Field(const char* name) {
  using Traits = detail::MemberOf<Member>;
  return TField{name, &detail::kOps<typename Traits::Type>, [](void* r) -> void* {
                  return &(static_cast<typename Traits::Class*>(r)->*Member);
                }};
}

/// Which time-outs a call runs with: the Manage calls wait up to ten minutes for the server.
enum class TCallTimeouts : std::uint8_t { Standard, Manage };

/// One operation of a port: its name, the name of its one parameter, its request and response.
template <class Request, class Response>
struct TOperation {
  const char* name;
  const char* parameter;
  TCallTimeouts timeouts;
};

}  // namespace kestrune::soap

/// Declares the table function of a record type; put after the struct, in its namespace.
#define KESTRUNE_SOAP_RECORD(T) const ::kestrune::soap::TType& SoapTypeOf(const T*)

// The field list of a record type, for the two macros below.
#define KESTRUNE_SOAP_FIELD_LIST(T, ...)                                 \
  namespace {                                                            \
  struct T##_fields {                                                    \
    using Record = T;                                                    \
    static constexpr ::kestrune::soap::TField kFields[] = {__VA_ARGS__}; \
  };                                                                     \
  }

/// Defines the table of a record type whose fields are listed with KESTRUNE_SOAP_FIELD.
#define KESTRUNE_SOAP_TYPE(T, NS, ...)                                           \
  KESTRUNE_SOAP_FIELD_LIST(T, __VA_ARGS__)                                       \
  const ::kestrune::soap::TType& SoapTypeOf(const T*) {                          \
    static constexpr ::kestrune::soap::TType kType{#T, NS, T##_fields::kFields}; \
    return kType;                                                                \
  }

/// Defines the table of a record type derived from another record type.
#define KESTRUNE_SOAP_DERIVED_TYPE(T, NS, BASE, ...)                                 \
  KESTRUNE_SOAP_FIELD_LIST(T, __VA_ARGS__)                                           \
  const ::kestrune::soap::TType& SoapTypeOf(const T*) {                              \
    static const ::kestrune::soap::TType kType{                                      \
        #T, NS, T##_fields::kFields, &SoapTypeOf(static_cast<const BASE*>(nullptr)), \
        [](void* r) -> void* { return static_cast<BASE*>(static_cast<T*>(r)); }};    \
    return kType;                                                                    \
  }

/// Defines the table of a derived record type that adds no field of its own.
#define KESTRUNE_SOAP_EMPTY_DERIVED_TYPE(T, NS, BASE)                                      \
  const ::kestrune::soap::TType& SoapTypeOf(const T*) {                                    \
    static const ::kestrune::soap::TType kType{                                            \
        #T, NS, {}, &SoapTypeOf(static_cast<const BASE*>(nullptr)), [](void* r) -> void* { \
          return static_cast<BASE*>(static_cast<T*>(r));                                   \
        }};                                                                                \
    return kType;                                                                          \
  }

/// One field of the record named in KESTRUNE_SOAP_TYPE, travelling under its member's name.
#define KESTRUNE_SOAP_FIELD(m) ::kestrune::soap::Field<&Record::m>(#m)
