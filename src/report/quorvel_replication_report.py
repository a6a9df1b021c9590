#!/usr/bin/env python3
"""Report on the replication registry of quorvel.core_new.layers.replication.

Imports the module from the installed quorvel package, or from a host tree given with
--path, says which host and extension it loaded (and the release the extension was built
from), and either shows the registry (per layer
class: its replica class and each replicated property with its accepted types and its
default) or, in check mode, runs the module's three consistency checks against that host and
lists every violation.
"""
import argparse
import glob
import importlib
import importlib.machinery
import importlib.util
import json
import os
import platform
import sys
import types
import warnings

MODULE = "quorvel.core_new.layers.replication"
# The build writes this mark, followed by its release, into the extension's read-only data.
VERSION_MARK = b"quorvel-replication version "
# The release from which the limited-API (abi3) extension loads.
ABI3_MINIMUM = (3, 12)
LAYERS_PACKAGE = "quorvel.core_new.layers"
# The packages that the host's distribution provides, outermost first.
HOST_PACKAGES = ("quorvel", "quorvel.core_new", LAYERS_PACKAGE)
# The host's modules whose names the module's import takes in, each with `import *`.
HOST_MODULES = (LAYERS_PACKAGE, LAYERS_PACKAGE + ".replicas")
INSTALL_THE_HOST = ("install the host's own distribution first (it provides the %s package),"
                    " then quorvel-replication" % LAYERS_PACKAGE)
# What a directory given with --path must hold to be a host tree.
HOST_MARKER = os.path.join("quorvel", "core_new", "layers", "__init__.py")

EPILOG = """\
modes:
  show   (default) the registry as a table, or as JSON with --json
  check  run the module's own checks one class and one row at a time and list every
         violation, also when the import stops at the first of them (it runs the order
         and property checks); exit status 1 when there is one, or when the import fails
         for another reason

defaults are described by kind:
  constant     its repr, e.g. -1 or '<none>'
  shared       one object that every use of the row gets, e.g. shared [] or shared {}
  factory      what calling it with None returns, e.g. factory -> dict(),
               factory -> dict type, factory -> numpy.empty(())

output:
  the text modes start with the host package and the extension that were loaded, and the
  release the extension was built from ("version unknown" for a file that does not say); a failed
  import is one line on stderr in both modes (in check mode, one that did not stop at a
  check), naming the host, the extension the import took (if it found one) and the error;
  when the host is missing (no quorvel.core_new.layers package, or only a directory without
  the host's __init__.py, as this extension's wheel installed alone leaves it), the line says
  so and what to install; when the host's layers package holds no extension for this
  interpreter, the line says what it holds, and names any extension that lies under the same
  package path in another sys.path entry, where the import cannot reach it. check lists one
  violation a line, then their count.
  with --json, both modes print one JSON document, also when the import fails ("extension":
  the file the import took, null when it found none):
    show   {"host": DIR, "extension": FILE, "version": RELEASE, "registry": {layer class:
           {"replica": ..., "properties": [...]}}}, or "registry": null and "error":
           {"error", "message"} ("version" only once the import has succeeded)
    check  {"host": DIR, "extension": FILE, "version": RELEASE, "violations": [...]}, and
           "import": {"error", "message"} when the import stops at the first violation; an
           import that fails otherwise is the one violation of check "import"
  a --path that holds no host package (DIR/quorvel/core_new/layers/__init__.py) is refused
  with exit status 2: a usage message on stderr, or with --json the failed import's document
  with error "NoHostPackage"

examples:
  %(prog)s                               the installed quorvel package
  %(prog)s --json > registry.json
  %(prog)s --path /path/to/app check     a host tree that `cmake --install` filled (README)
"""


def import_registry(path):
    """Imports the module, from `path` first when it is given; returns (module, error).

    The steps are the import system's, but the module object is the tool's own: where its
    execution fails, the object keeps what the execution had bound by then (the registry and
    the checks defined so far), which the check mode reads. `module` is None when no module
    object was made (the extension was not found or did not load), and `error` is None once
    the import has succeeded.
    """
    if path:
        sys.path.insert(0, os.path.abspath(path))
    try:
        try:
            spec = importlib.util.find_spec(MODULE)
        except Exception:
            spec = None
        if spec is None:
            # The import's own error, worded as an import statement words it (find_spec's
            # differ where a parent is not a package).
            return importlib.import_module(MODULE), None
        module = importlib.util.module_from_spec(spec)
    except Exception as error:
        return None, error
    try:
        spec.loader.exec_module(module)
    except Exception as error:
        return module, error
    return module, None


def loaded_host():
    """The directory of the quorvel package that was imported, or None."""
    package = sys.modules.get("quorvel")
    location = getattr(package, "__file__", None)
    if location:
        return os.path.dirname(location)
    paths = list(getattr(package, "__path__", []))
    return paths[0] if paths else None


def layers_directories():
    """The directories of the host's layers package, once it was imported."""
    return list(getattr(sys.modules.get(LAYERS_PACKAGE), "__path__", []))


def loaded_extension():
    """The extension file the import took, or would have taken had it not failed, or None."""
    module = sys.modules.get(MODULE)
    if getattr(module, "__file__", None):
        return module.__file__
    directories = layers_directories()
    spec = importlib.machinery.PathFinder.find_spec(MODULE, directories) if directories else None
    return spec.origin if spec is not None and spec.has_location else None


def extension_version(path):
    """The release that the extension file at `path` was built from, or None if it names none."""
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except OSError:
        return None
    start = data.find(VERSION_MARK)
    if start < 0:
        return None
    start += len(VERSION_MARK)
    end = data.find(b"\0", start, start + 64)
    return data[start:end].decode("ascii", "replace") if end > start else None


def stranded_extensions(directories):
    """Extensions this interpreter loads that lie under the same package path in another
    sys.path entry, where the import cannot reach them: it only looks inside the host's own
    layers package (one installed beside an editable host, for example)."""
    own = set(os.path.realpath(directory) for directory in directories)
    found = []
    for entry in sys.path:
        candidate = os.path.join(entry or os.curdir, *LAYERS_PACKAGE.split("."))
        if os.path.realpath(candidate) in own:
            continue
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            path = os.path.abspath(os.path.join(candidate, "replication" + suffix))
            if os.path.isfile(path) and path not in found:
                found.append(path)
    return found


def extension_hint(error):
    """Why the module was not found, when the host's layers package lacks a loadable extension,
    or could not be loaded, when it holds an abi3 extension older than that build's release."""
    if (isinstance(error, ImportError) and not isinstance(error, ModuleNotFoundError)
            and "undefined symbol" in str(error) and sys.version_info[:2] < ABI3_MINIMUM):
        extension = loaded_extension()
        if extension and extension.endswith(".abi3.so"):
            return (" (%s is the limited-API build, which loads on CPython %d.%d or later only;"
                    " Python %s needs the extension built for it: replication%s)" % (
                        extension, ABI3_MINIMUM[0], ABI3_MINIMUM[1], platform.python_version(),
                        importlib.machinery.EXTENSION_SUFFIXES[0]))
    if not isinstance(error, ModuleNotFoundError) or error.name != MODULE:
        return ""
    directories = layers_directories()
    if not directories:
        return ""
    suffixes = importlib.machinery.EXTENSION_SUFFIXES
    wanted = " or ".join("replication" + suffix for suffix in suffixes)
    found = sorted(name for directory in directories for name in os.listdir(directory)
                   if name.startswith("replication.") and name.endswith(".so"))
    here = "Python %s loads %s" % (platform.python_version(), wanted)
    if found:
        hint = "%s holds %s, built for another interpreter; %s" % (
            directories[0], ", ".join(found), here)
    else:
        hint = "%s holds no replication extension; %s" % (directories[0], here)
    stranded = stranded_extensions(directories)
    if stranded:
        hint += ("; one lies elsewhere on sys.path, where the import cannot reach it: %s (quorvel"
                 " comes from %s, and the extension is looked for in its layers package alone);"
                 " put it where the host is: copy it into %s, or run"
                 " `cmake --install BUILD_DIR --prefix %s`" % (
                     ", ".join(stranded), os.path.dirname(os.path.dirname(directories[0])),
                     directories[0], host_root(directories[0])))
    return " (%s)" % hint


def is_extension_file(name):
    """Whether a file of the layers package is one that this project installs there."""
    return name == "replication.pyi" or (name.startswith("replication.") and name.endswith(".so"))


def missing_host_hint(error):
    """Why the host is missing, and what to install, when its layers package could not be
    imported at all, or was imported as a namespace package: a directory without the host's
    __init__.py, such as the one that this extension's wheel makes when it is installed alone."""
    if isinstance(error, ModuleNotFoundError) and error.name in HOST_PACKAGES:
        return " (the host is missing: Python %s finds no %s package on sys.path; %s)" % (
            platform.python_version(), LAYERS_PACKAGE, INSTALL_THE_HOST)
    layers = sys.modules.get(LAYERS_PACKAGE)
    if layers is None or getattr(layers, "__file__", None):
        return ""
    directories = layers_directories()
    held = sorted(name for directory in directories for name in os.listdir(directory)
                  if name != "__pycache__")
    if held and all(is_extension_file(name) for name in held):
        what = "holds only this extension's files (%s) and no host package" % ", ".join(held)
    else:
        what = "has no __init__.py: it is not the host's layers package"
    return " (the host is missing: %s %s; %s)" % (", ".join(directories), what, INSTALL_THE_HOST)


def host_root(layers_directory):
    """The directory that holds the host's quorvel package: the prefix `cmake --install` takes."""
    return os.path.abspath(os.path.join(layers_directory, *[os.pardir] * 3))


def describe_error(error):
    return "%s: %s" % (type(error).__name__, error)


# Rendering the registry

def class_name(cls):
    """A class as a reader writes it: bare for built-ins, module-qualified otherwise."""
    if not isinstance(cls, type):
        return repr(cls)
    if cls.__module__ == "builtins":
        return cls.__qualname__
    return "%s.%s" % (cls.__module__, cls.__qualname__)


def type_names(spec):
    """The accepted types of a row: one class, or each member of a tuple of classes."""
    members = spec if isinstance(spec, tuple) else (spec,)
    return [class_name(member) for member in members]


def describe_made(value):
    """What a default factory returned, in the words of the call that makes such a value."""
    if isinstance(value, type):
        return "%s type" % class_name(value)
    if isinstance(value, (dict, list, set, tuple)) and not value:
        return "%s()" % type(value).__name__
    shape = getattr(value, "shape", None)
    if type(value).__module__ == "numpy" and type(value).__name__ == "ndarray":
        dtype = "" if value.dtype.name == "float64" else ", dtype=%s" % value.dtype.name
        return "numpy.empty(%r%s)" % (shape, dtype)
    return repr(value)


def describe_default(default):
    """(kind, description) of a row's default; a factory is called with None to see what it makes."""
    if callable(default):
        try:
            made = default(None)
        except Exception as error:
            return "factory", "factory -> raises %s" % describe_error(error)
        return "factory", "factory -> %s" % describe_made(made)
    if isinstance(default, (dict, list, set)):
        return "shared", "shared %r" % (default,)
    return "constant", repr(default)


def registry_rows(registry):
    """The registry as plain data: layer class name -> replica class name and property rows."""
    base_map = registry.BASE_TO_REPLICA_MAP
    table = registry.REPLICATED_PROPERTIES_TABLE
    layers = list(table) + [base for base in base_map if base not in table]
    report = {}
    for base in layers:
        replica = base_map.get(base)
        properties = []
        for row in table.get(base, []):
            kind, default = describe_default(row.default)
            properties.append({"name": row.name, "types": type_names(row.type),
                               "kind": kind, "default": default})
        report[base.__name__] = {
            "replica": replica.__name__ if replica is not None else None,
            "properties": properties,
        }
    return report


def format_table(report):
    """One section per layer class, the rows aligned in columns."""
    lines = []
    for layer, entry in report.items():
        rows = [(str(number), prop["name"], " | ".join(prop["types"]), prop["default"])
                for number, prop in enumerate(entry["properties"], 1)]
        header = ("#", "property", "accepted types", "default")
        widths = [max(len(cells[column]) for cells in [header] + rows) for column in range(3)]
        lines.append("%s -> %s (%d propert%s)" % (layer, entry["replica"] or "no replica class",
                                                   len(rows), "y" if len(rows) == 1 else "ies"))
        for cells in [header] + rows:
            lines.append("  %s  %s  %s  %s" % (cells[0].rjust(widths[0]), cells[1].ljust(widths[1]),
                                               cells[2].ljust(widths[2]), cells[3]))
        lines.append("")
    return "\n".join(lines)


# Checking the registry

ORDER_CHECK = "_assert_subclasses_come_first"
PROPERTY_CHECK = "_assert_base_classes_have_all_properties"
ARGUMENT_CHECK = "_assert_replica_classes_have_all_arguments"
# The checks that the module's import runs, in its order; hosts call the third.
IMPORT_CHECKS = (ORDER_CHECK, PROPERTY_CHECK)
CHECKS = IMPORT_CHECKS + (ARGUMENT_CHECK,)


def collect_violations(registry):
    """Runs the module's checks on one pair of classes or one row at a time.

    Each check stops at its first violation, so feeding it the smallest inputs that it can
    judge lists them all: the order check gets every pair of keys as a two-element list, the
    property check a one-key map with a one-row table, the argument check each pair first
    with no rows (its constructor must be readable at all) and then with each row alone.
    Returns one dict per violation: the check, what it was checking, the error and message.
    """
    violations = []

    def attempt(check, subject, *arguments):
        try:
            check(*arguments)
        except Exception as error:
            violations.append({"check": check.__name__, "subject": subject,
                               "error": type(error).__name__, "message": str(error)})
            return False
        return True

    base_map = registry.BASE_TO_REPLICA_MAP
    table = registry.REPLICATED_PROPERTIES_TABLE

    order_check = getattr(registry, ORDER_CHECK)
    for classes, label in ((list(base_map), "BASE_TO_REPLICA_CLASS"),
                           (list(table), "REPLICATED_PROPERTIES_TABLE")):
        for index, earlier in enumerate(classes):
            for later in classes[index + 1:]:
                attempt(order_check, label, [earlier, later], label)

    property_check = getattr(registry, PROPERTY_CHECK)
    for base, replica in base_map.items():
        for row in table.get(base, []):
            attempt(property_check, base.__name__, {base: replica}, {base: [row]})

    argument_check = getattr(registry, ARGUMENT_CHECK)
    with warnings.catch_warnings():
        # The check reads constructors through inspect.getargspec where it exists, on
        # purpose; its deprecation warning says nothing about the host.
        warnings.filterwarnings("ignore", r"inspect\.getargspec", DeprecationWarning)
        for base, replica in base_map.items():
            if attempt(argument_check, replica.__name__, {base: replica}, {base: []}):
                for row in table.get(base, []):
                    attempt(argument_check, replica.__name__, {base: replica}, {base: [row]})

    return violations


# What makes a module object the one it is, rather than what it holds.
MODULE_IDENTITY = ("__name__", "__spec__", "__loader__", "__package__", "__path__", "__file__",
                   "__cached__")


def stand_in_checks(extension, base_map, table):
    """The module's three check functions, from a second execution of `extension` on a
    stand-in host; None when that execution fails.

    An execution defines each check just before it runs it, so one that stopped at the
    order check holds neither of the other two. The stand-in host is the host's own two
    modules with each layer class of the registry replaced by a class of the same name that
    derives from object alone and has a property per row: the import-time checks pass on it,
    and the execution defines all three. Only the functions are taken, never that
    execution's registry: they judge the classes and rows they are given and nothing else
    of their namespace (the argument check imports inspect as the host's module would), so
    on the registry that the failed execution built they judge what the host's module would.
    The module executes once per process, and this one stays executed, outside sys.modules.
    """
    layers = list(base_map) + [layer for layer in table if layer not in base_map]
    originals = dict((name, sys.modules.get(name)) for name in HOST_MODULES)
    if None in originals.values():
        return None
    module = None
    try:
        stand_ins = dict((id(layer), type(layer.__name__, (object,), dict(
            (row.name, property()) for row in table.get(layer, [])))) for layer in layers)
        for name, original in originals.items():
            stand_in = types.ModuleType(name)
            vars(stand_in).update((key, stand_ins.get(id(value), value))
                                  for key, value in vars(original).items()
                                  if key not in MODULE_IDENTITY)
            sys.modules[name] = stand_in
        spec = importlib.util.spec_from_file_location(MODULE, extension)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return dict((name, getattr(module, name)) for name in CHECKS)
    except Exception:
        return None
    finally:
        sys.modules.update(originals)
        if module is not None and sys.modules.get(MODULE) is module:
            del sys.modules[MODULE]


def violations_where_the_import_stopped(module, error):
    """Every violation of the three checks, when the import failed with the first violation
    of one of its checks; None when it failed for another reason.

    The checks run on the registry that the failed execution had built, which its module
    object keeps, as collect_violations runs them. The import is known to have stopped at a
    check when the first violation found, in the checks' order, is one of an import-time
    check and is the import's own error (type and message).
    """
    namespace = vars(module) if module is not None else {}
    needed = ("BASE_TO_REPLICA_MAP", "REPLICATED_PROPERTIES_TABLE", ORDER_CHECK)
    if any(name not in namespace for name in needed):
        return None
    base_map = namespace["BASE_TO_REPLICA_MAP"]
    table = namespace["REPLICATED_PROPERTIES_TABLE"]
    checks = dict((name, namespace[name]) for name in CHECKS if name in namespace)
    if len(checks) < len(CHECKS):
        others = stand_in_checks(module.__file__, base_map, table)
        if others is None:
            return None
        others.update(checks)
        checks = others
    violations = collect_violations(types.SimpleNamespace(
        BASE_TO_REPLICA_MAP=base_map, REPLICATED_PROPERTIES_TABLE=table, **checks))
    first = violations[0] if violations else {"check": None}
    if first["check"] not in IMPORT_CHECKS or (first["error"], first["message"]) != (
            type(error).__name__, str(error)):
        return None
    return violations


def format_violations(violations, layer_count, import_stopped=False):
    if not violations:
        return "no violations: the three checks pass for %d layer classes" % layer_count
    lines = ["%s [%s] %s: %s" % (v["check"], v["subject"], v["error"], v["message"])
             for v in violations]
    one = len(violations) == 1
    lines.append("%d violation%s" % (len(violations), "" if one else "s"))
    if import_stopped:
        lines[-1] += "; the import stops at %s" % ("it" if one else "the first")
    return "\n".join(lines)


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog=program_name(), description=__doc__,
        epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", nargs="?", choices=("show", "check"), default="show",
                        help="show the registry (default) or check it against the host")
    parser.add_argument("--path", metavar="DIR",
                        help="directory that holds the host's quorvel package with the built "
                             "extension; without it the installed package is used")
    parser.add_argument("--json", action="store_true",
                        help="emit one JSON document (see output below)")
    parser.add_argument("--version", action="version", version="%(prog)s " + own_version())
    options = parser.parse_args(argv)
    options.refused = None
    if options.path is not None and not os.path.isfile(os.path.join(options.path, HOST_MARKER)):
        options.refused = ("--path %s holds no host package: there is no %s in it"
                           % (options.path, HOST_MARKER))
        if not options.json:
            parser.error(options.refused)
    return options


def program_name():
    """The command's name: the installed console script's, or the checkout's script's."""
    name = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else ""
    return name[:-len(".py")] if name.endswith(".py") else name or "quorvel-replication-report"


def own_version():
    """This tool's release: its distribution's when installed, else its checkout's VERSION file."""
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir)
    checkout = os.path.join(root, "VERSION")
    if os.path.isfile(checkout) and os.path.isdir(os.path.join(root, "src", "replication")):
        with open(checkout) as handle:
            return handle.read().strip()
    try:
        from importlib import metadata
        return metadata.version("quorvel-replication")
    except ImportError:  # Python 3.7: the distribution's metadata beside this module
        for found in glob.glob(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                            "quorvel_replication-*.dist-info", "METADATA")):
            with open(found) as handle:
                for line in handle:
                    if line.startswith("Version: "):
                        return line[len("Version: "):].strip()
    except Exception:  # a copy outside any distribution
        pass
    return "unknown"


def failure_document(options, kind, message):
    """The JSON document of a run that reached no registry."""
    document = {"host": loaded_host(), "extension": loaded_extension()}
    if options.mode == "check":
        document["violations"] = [{"check": "import", "subject": MODULE,
                                   "error": kind, "message": message}]
    else:
        document.update(registry=None, error={"error": kind, "message": message})
    return document


def main(argv=None):
    options = parse_arguments(argv)
    if options.refused:
        print(json.dumps(failure_document(options, "NoHostPackage", options.refused), indent=2))
        return 2
    registry, error = import_registry(options.path)
    violations = None
    if error is not None and options.mode == "check":
        violations = violations_where_the_import_stopped(registry, error)
    if error is not None and violations is None:
        message = str(error) + (missing_host_hint(error) or extension_hint(error))
        document = failure_document(options, type(error).__name__, message)
        source = " from host %s" % document["host"] if document["host"] else ""
        if document["extension"]:
            source += " (extension %s)" % document["extension"]
        if options.json:
            print(json.dumps(document, indent=2))
        else:
            sys.stderr.write("%s: import of %s%s failed: %s: %s\n"
                             % (program_name(), MODULE, source, type(error).__name__, message))
        return 1

    version = extension_version(registry.__file__)
    document = {"host": loaded_host(), "extension": registry.__file__, "version": version}
    header = "host %s, extension %s (%s)\n" % (
        document["host"], document["extension"],
        "version " + version if version else "version unknown")
    if options.mode == "check":
        if violations is None:
            violations = collect_violations(registry)
        if options.json:
            if error is not None:
                document["import"] = {"error": type(error).__name__, "message": str(error)}
            document["violations"] = violations
            print(json.dumps(document, indent=2))
        else:
            print(header + format_violations(violations, len(registry.BASE_TO_REPLICA_MAP),
                                             import_stopped=error is not None))
        return 1 if violations else 0

    report = registry_rows(registry)
    if options.json:
        document["registry"] = report
        print(json.dumps(document, indent=2))
    else:
        sys.stdout.write(header + "\n" + format_table(report))
    return 0


if __name__ == "__main__":
    sys.exit(main())
