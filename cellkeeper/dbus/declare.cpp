/*
 * Builds both published forms of a D-Bus interface, the sd-bus vtable and the introspection XML,
 * from one list of members. The factory functions fill in a Member according to its kind; the
 * Interface constructor then completes the signatures and lays out the vtable, and append_xml
 * walks the same members to write the text. The vtable holds raw pointers into those members and
 * to the names given by the caller, so both must stay in place for as long as sd-bus uses it.
 */
#include "dbus/declare.hpp"

#include <algorithm>
#include <cstring>

namespace ck::dbus {

namespace {

constexpr std::string_view kDoctype =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n";

constexpr std::string_view kStandard =
    " <interface name=\"org.freedesktop.DBus.Peer\">\n"
    "  <method name=\"Ping\"/>\n"
    "  <method name=\"GetMachineId\">\n"
    "   <arg type=\"s\" name=\"machine_uuid\" direction=\"out\"/>\n"
    "  </method>\n"
    " </interface>\n"
    " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "  <method name=\"Introspect\">\n"
    "   <arg name=\"data\" type=\"s\" direction=\"out\"/>\n"
    "  </method>\n"
    " </interface>\n"
    " <interface name=\"org.freedesktop.DBus.Properties\">\n"
    "  <method name=\"Get\">\n"
    "   <arg name=\"interface_name\" direction=\"in\" type=\"s\"/>\n"
    "   <arg name=\"property_name\" direction=\"in\" type=\"s\"/>\n"
    "   <arg name=\"value\" direction=\"out\" type=\"v\"/>\n"
    "  </method>\n"
    "  <method name=\"GetAll\">\n"
    "   <arg name=\"interface_name\" direction=\"in\" type=\"s\"/>\n"
    "   <arg name=\"props\" direction=\"out\" type=\"a{sv}\"/>\n"
    "  </method>\n"
    "  <method name=\"Set\">\n"
    "   <arg name=\"interface_name\" direction=\"in\" type=\"s\"/>\n"
    "   <arg name=\"property_name\" direction=\"in\" type=\"s\"/>\n"
    "   <arg name=\"value\" direction=\"in\" type=\"v\"/>\n"
    "  </method>\n"
    "  <signal name=\"PropertiesChanged\">\n"
    "   <arg type=\"s\" name=\"interface_name\"/>\n"
    "   <arg type=\"a{sv}\" name=\"changed_properties\"/>\n"
    "   <arg type=\"as\" name=\"invalidated_properties\"/>\n"
    "  </signal>\n"
    " </interface>\n";

sd_bus_vtable blank() {
    sd_bus_vtable v;
    std::memset(&v, 0, sizeof v);  // sd-bus wants the unused parts of the union zeroed
    return v;
}

void append_doc(std::string& out, const Member& m) {
    // The text goes in unescaped, so a line must not contain two hyphens in a row, which XML
    // forbids inside a comment.
    for (auto line : m.doc) {
        out += "  <!--";
        out += line;
        out += "-->\n";
    }
}

void append_args(std::string& out, const Member& m) {
    for (const auto& a : m.args) {
        out += "   <arg";
        if (!a.name.empty()) {
            out += " name=\"";
            out += a.name;
            out += '"';
        }
        out += " type=\"";
        out += a.type;
        out += '"';
        // A signal's arguments travel one way, so its XML carries no direction. For a method the
        // direction follows a.out, the same flag that sorts the types into the two signatures.
        if (m.kind == MemberKind::method) out += a.out ? " direction=\"out\"" : " direction=\"in\"";
        out += "/>\n";
    }
}

}  // namespace

Member method(const char* name, std::vector<Arg> args, sd_bus_message_handler_t handler,
              std::initializer_list<std::string_view> doc) {
    Member m;
    m.kind = MemberKind::method;
    m.name = name;
    m.args = std::move(args);
    m.doc = doc;
    m.handler = handler;
    // Without this flag sd-bus demands a privileged caller before it runs the handler.
    m.flags = SD_BUS_VTABLE_UNPRIVILEGED;
    return m;
}

Member signal(const char* name, std::vector<Arg> args,
              std::initializer_list<std::string_view> doc) {
    Member m;
    m.kind = MemberKind::signal;
    m.name = name;
    m.args = std::move(args);
    m.doc = doc;
    return m;
}

Member property(const char* name, const char* type, sd_bus_property_get_t getter, bool announced,
                std::initializer_list<std::string_view> doc) {
    Member m;
    m.kind = MemberKind::property;
    m.name = name;
    m.type = type;
    m.doc = doc;
    m.getter = getter;
    // The flag is used twice: sd-bus reads it from the vtable, and append_xml tests it to decide
    // whether the property needs an annotation.
    m.flags = announced ? std::uint64_t{SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE} : 0;
    return m;
}

// members_ is complete before the loop and must not be resized afterwards, because the vtable
// entries point at the signature strings inside its elements. Moving an element could move a short
// string's characters with it and leave those pointers dangling.
Interface::Interface(const char* name, std::vector<Member> members)
    : name_(name), members_(std::move(members)) {
    auto start = blank();
    start.type = _SD_BUS_VTABLE_START;
    start.x.start.element_size = sizeof(sd_bus_vtable);
    start.x.start.features = _SD_BUS_VTABLE_PARAM_NAMES;
    start.x.start.vtable_format_reference = &sd_bus_object_vtable_format;
    vtable_.push_back(start);

    for (auto& m : members_) {
        // Both signatures must be finished before c_str() is taken below, since appending may
        // reallocate the string. Two signal arguments of types s and i give the signature si. A
        // signal's arguments have to be made with in(), as only in_signature reaches its vtable
        // entry.
        for (const auto& a : m.args)
            (a.out ? m.out_signature : m.in_signature) += a.type;
        auto v = blank();
        v.flags = m.flags;
        switch (m.kind) {
            case MemberKind::method:
                v.type = _SD_BUS_VTABLE_METHOD;
                v.x.method.member = m.name;
                v.x.method.signature = m.in_signature.c_str();
                v.x.method.result = m.out_signature.c_str();
                v.x.method.handler = m.handler;
                v.x.method.names = "";
                break;
            case MemberKind::signal:
                v.type = _SD_BUS_VTABLE_SIGNAL;
                v.x.signal.member = m.name;
                v.x.signal.signature = m.in_signature.c_str();
                v.x.signal.names = "";
                break;
            case MemberKind::property:
                v.type = _SD_BUS_VTABLE_PROPERTY;
                v.x.property.member = m.name;
                v.x.property.signature = m.type;
                v.x.property.get = m.getter;
                break;
        }
        vtable_.push_back(v);
    }
    // The vtable carries no length; sd-bus walks it until it meets this end entry.
    auto end = blank();
    end.type = _SD_BUS_VTABLE_END;
    vtable_.push_back(end);
}

void Interface::append_xml(std::string& out) const {
    out += " <interface name=\"";
    out += name_;
    out += "\">\n";
    for (const auto& m : members_) {
        if (m.kind == MemberKind::property) continue;
        append_doc(out, m);
        const char* tag = m.kind == MemberKind::method ? "method" : "signal";
        out += "  <";
        out += tag;
        out += " name=\"";
        out += m.name;
        if (m.args.empty()) {
            out += "\"/>\n";
            continue;
        }
        out += "\">\n";
        append_args(out, m);
        out += "  </";
        out += tag;
        out += ">\n";
    }
    std::vector<const Member*> props;
    for (const auto& m : members_)
        if (m.kind == MemberKind::property) props.push_back(&m);
    // strcmp orders by byte value, so capitals come before small letters: Power_Key precedes
    // open_tty.
    std::stable_sort(props.begin(), props.end(), [](const Member* a, const Member* b) {
        return std::strcmp(a->name, b->name) < 0;
    });
    for (const Member* p : props) {
        append_doc(out, *p);
        out += "  <property name=\"";
        out += p->name;
        out += "\" type=\"";
        out += p->type;
        out += "\" access=\"read\"";
        // By D-Bus convention a missing annotation means that changes are announced, so just the
        // unannounced properties have to say false.
        if (p->flags & SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE) {
            out += "/>\n";
        } else {
            out +=
                ">\n   <annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" "
                "value=\"false\"/>\n  </property>\n";
        }
    }
    out += " </interface>\n";
}

// Interfaces appear in the order given, and each pointer is dereferenced, so none may be null.
std::string introspection_xml(std::initializer_list<const Interface*> interfaces) {
    std::string out(kDoctype);
    out += "<node>\n";
    out += kStandard;
    for (const Interface* i : interfaces)
        i->append_xml(out);
    out += "</node>\n";
    return out;
}

}  // namespace ck::dbus
