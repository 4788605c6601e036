// Declaration tables of the D-Bus interfaces.
//
// Each interface is declared once, as a table of members (kind, name, arguments, documentation
// lines, handler). The sd-bus vtable and the introspection XML are both generated from that
// table, so the two cannot disagree.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <systemd/sd-bus.h>

namespace ck::dbus {

enum class MemberKind { method, signal, property };

struct Arg {
    std::string_view name;  // may be empty
    std::string_view type;
    bool out = false;
};

inline Arg in(std::string_view name, std::string_view type) {
    return {name, type, false};
}
inline Arg out(std::string_view type, std::string_view name = {}) {
    return {name, type, true};
}

struct Member {
    MemberKind kind = MemberKind::method;
    const char* name = "";
    std::vector<Arg> args;              // methods: in and out; signals: all
    const char* type = "";              // properties
    std::vector<std::string_view> doc;  // one XML comment per line, text used as is
    sd_bus_message_handler_t handler = nullptr;
    sd_bus_property_get_t getter = nullptr;
    std::uint64_t flags = 0;

    std::string in_signature;   // filled by Interface
    std::string out_signature;  // filled by Interface
};

Member method(const char* name, std::vector<Arg> args, sd_bus_message_handler_t handler,
              std::initializer_list<std::string_view> doc = {});
Member signal(const char* name, std::vector<Arg> args,
              std::initializer_list<std::string_view> doc = {});
// announced: sent in PropertiesChanged (sd-bus refuses to emit the others).
Member property(const char* name, const char* type, sd_bus_property_get_t getter, bool announced,
                std::initializer_list<std::string_view> doc = {});

class Interface {
  public:
    Interface(const char* name, std::vector<Member> members);
    Interface(const Interface&) = delete;
    Interface& operator=(const Interface&) = delete;

    const char* name() const { return name_; }
    const std::vector<Member>& members() const { return members_; }
    // Valid as long as the Interface; every method is callable by any user.
    const sd_bus_vtable* vtable() const { return vtable_.data(); }

    // This interface's <interface> element: methods and signals in declaration order, then the
    // properties by name; each documentation line as a comment right before its member.
    void append_xml(std::string& out) const;

  private:
    const char* name_;
    std::vector<Member> members_;
    std::vector<sd_bus_vtable> vtable_;
};

// A whole introspection document: the standard interfaces, then the given ones.
std::string introspection_xml(std::initializer_list<const Interface*> interfaces);

}  // namespace ck::dbus
