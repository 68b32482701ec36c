"""The members, member order and value types of the two request bodies.

`shape_problems(operation, document)` takes a parsed body (objects as
OrderedDict, so member order is kept) and returns a list of texts, one per
deviation, each naming the JSON path. Operations without a body shape give
an empty list.
"""

import re

_LOCAL_TIME = re.compile(r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\Z")


def _number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _integer(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _string(value):
    return isinstance(value, str)


def _boolean(value):
    return isinstance(value, bool)


def _null(value):
    return value is None


def _any_of(*tests):
    return lambda value: any(test(value) for test in tests)


def _equal(expected):
    return lambda value: type(value) is type(expected) and value == expected


def _one_of(*choices):
    return lambda value: _string(value) and value in choices


def _empty_or_local_time(value):
    return _string(value) and (value == "" or bool(_LOCAL_TIME.match(value)))


class _Object:
    def __init__(self, *members):
        self.members = members  # (key, test or nested shape, description)


class _ListOf:
    def __init__(self, element, description):
        self.element = element
        self.description = description


SUB_TASK = _Object(
    ("name", _one_of("mounting", "syncing", "booting", "incrementing"), "a step name"),
    ("start_time", _empty_or_local_time, '"" or a local time "%Y-%m-%d %H:%M:%S"'),
    ("end_time", _empty_or_local_time, '"" or a local time "%Y-%m-%d %H:%M:%S"'),
    ("progress", _number, "a number"),
    ("sub_task_id", _any_of(_string, _null), "a string or null"),
    ("err_msg_english", _string, "a string"),
    ("err_msg_chinese", _string, "a string"),
)

HEARTBEAT = _Object(
    ("migration_source_id", _any_of(_string, _null), "a string or null"),
    ("task_info", _Object(
        ("finished", _boolean, "a boolean"),
        ("status", _string, "a string"),
        ("speed", _any_of(_string, _number), "a string or a number"),
        ("left_time", _any_of(_string, _integer), "a string or an integer"),
        ("progress", _any_of(_string, _number), "a string or a number"),
        ("err_log", _any_of(_string, _boolean), "a string or a boolean"),
        ("task_id", _any_of(_string, _null), "a string or null"),
        ("sub_task", _ListOf(SUB_TASK, "a list of sub-task records"), None),
    ), None),
)

_TRUE_OR_FALSE = (_one_of("true", "false"), '"true" or "false"')

PARTITION = _Object(
    ("partition", _string, "a string"),
    ("part_size", _string, "a string"),
    ("file_system", _string, "a string"),
    ("mount_point", _string, "a string"),
    ("partition_windows_show", _equal("C"), '"C"'),
    ("default_option", _equal("true"), '"true"'),
    ("change_option",) + _TRUE_OR_FALSE,
)

DEVICE = _Object(
    ("device", _string, "a string"),
    ("size", _string, "a string"),
    ("default_option", _equal("true"), '"true"'),
    ("change_option",) + _TRUE_OR_FALSE,
    ("device_type", _equal("basic"), '"basic"'),
    ("device_style", _equal("MBR"), '"MBR"'),
    ("file_system", _string, "a string"),
    ("mount_point", _string, "a string"),
    ("partition_info", _ListOf(PARTITION, "a list of partition entries"), None),
)

REGISTRATION = _Object(
    ("version", _equal(10003), "the number 10003"),
    ("ip", _string, "a string"),
    ("mac", _string, "a string"),
    ("source_config", _Object(
        ("cpu", _any_of(_number, _null), "a number or null"),
        ("memory", _number, "a number"),
        ("system_disk_size", _number, "a number"),
        ("data_disks_size", _ListOf(_number, "a list of numbers"), None),
        ("start_mode", _equal("LEGACY"), '"LEGACY"'),
        ("cpu_architecture", _equal("x86_64"), '"x86_64"'),
        ("suppot_keep_diskstruct", _boolean, "a boolean"),
        ("device_info", _ListOf(DEVICE, "a list of device entries"), None),
    ), None),
    ("os_info", _string, "a string"),
    ("target_image_info", _Object(
        ("os_name", _string, "a string"),
        ("os_version", _string, "a string"),
        ("os_arch", _string, "a string"),
    ), None),
    ("image_family", _string, "a string"),
    ("ssh_pub_key", _string, "a string"),
)

SHAPES = {"register": REGISTRATION, "heartbeat": HEARTBEAT}


def shape_problems(operation, document):
    shape = SHAPES.get(operation)
    return [] if shape is None else _check(shape, document, "body", None)


def _check(shape, value, path, description):
    if isinstance(shape, _Object):
        return _check_object(shape, value, path)
    if isinstance(shape, _ListOf):
        if not isinstance(value, list):
            return ["%s: expected %s, got %s" % (path, shape.description, _render(value))]
        problems = []
        for index, element in enumerate(value):
            problems += _check(shape.element, element, "%s[%d]" % (path, index), shape.description)
        return problems
    if shape(value):
        return []
    return ["%s: expected %s, got %s" % (path, description, _render(value))]


def _check_object(shape, value, path):
    if not isinstance(value, dict):
        return ["%s: expected an object, got %s" % (path, _render(value))]
    expected = [member[0] for member in shape.members]
    actual = list(value)
    problems = []
    if actual != expected:
        missing = [key for key in expected if key not in value]
        extra = [key for key in actual if key not in expected]
        if missing:
            problems.append("%s: missing members %s" % (path, ", ".join(missing)))
        if extra:
            problems.append("%s: unexpected members %s" % (path, ", ".join(extra)))
        if not missing and not extra:
            problems.append("%s: members in order %s, expected %s" % (path, ", ".join(actual), ", ".join(expected)))
    for key, test, description in shape.members:
        if key in value:
            problems += _check(test, value[key], "%s.%s" % (path, key), description)
    return problems


def _render(value):
    if isinstance(value, dict):
        return "an object"
    if isinstance(value, list):
        return "a list"
    return "%s %r" % (type(value).__name__, value)
