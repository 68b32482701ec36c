"""What the simulated console answers, and in which order.

`parse_scenario` validates a scenario (decoded JSON) and returns it with the
defaults filled in, or raises ScenarioError with a message naming the bad
part. `AnswerCursors` hands out the answers of each operation in order: an
answer with "times": N is used N times, and the last answer of a list repeats
forever. Neither class locks; the server serialises the calls.
"""

import copy

OPERATIONS = ("register", "heartbeat", "detail", "probe")
ACTIONS = ("drop", "reset", "refuse")

WAITING_DIRECTIVE = {
    "id": "task-0001",
    "subTaskId": "sub-0001",
    "started": False,
    "error": False,
    "retry": False,
    "exit": False,
    "bwlimit": 0,
    "destIp": "",
    "destRootUser": "",
    "diskToTrans": [],
    "syncStatus": "waiting",
    "syncType": "full",
}

DEFAULT_ANSWERS = {
    "register": [{"status": 200, "json": {"success": True, "errMsg": "", "migrationSourceId": "src-0001"}}],
    "heartbeat": [{"status": 200, "json": {"taskMetadata": WAITING_DIRECTIVE}}],
    "detail": [{"status": 200, "json": {"task": {"desVolumeInfo": []}}}],
    "probe": [{"status": 404, "json": {"message": "no such operation", "code": "NotFound", "requestId": "sim-probe"}}],
}

UNKNOWN_OPERATION_ANSWER = {
    "status": 404,
    "json": {"message": "no such operation", "code": "NotFound", "requestId": "sim-not-found"},
}

DEFAULT_DATE_TOLERANCE_S = 5

_ANSWER_KEYS = {"status", "reason", "headers", "json", "body", "delay_ms", "times"}
_ACTION_KEYS = {"action", "for_ms", "delay_ms", "times"}
_SCENARIO_KEYS = {"ak", "sk", "expect_host", "check_shapes", "date_tolerance_s"} | set(OPERATIONS)


class ScenarioError(ValueError):
    pass


def _is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _check_count(where, answer, key, minimum):
    if key in answer and not (_is_int(answer[key]) and answer[key] >= minimum):
        raise ScenarioError("%s: %s must be an integer >= %d" % (where, key, minimum))


def _check_answer(where, answer):
    if not isinstance(answer, dict):
        raise ScenarioError("%s: an answer must be an object" % where)
    allowed = _ACTION_KEYS if "action" in answer else _ANSWER_KEYS
    unknown = sorted(set(answer) - allowed)
    if unknown:
        raise ScenarioError("%s: unknown keys %s" % (where, ", ".join(unknown)))
    _check_count(where, answer, "delay_ms", 0)
    _check_count(where, answer, "times", 1)
    if "action" in answer:
        if answer["action"] not in ACTIONS:
            raise ScenarioError("%s: action must be one of %s" % (where, ", ".join(ACTIONS)))
        if answer["action"] == "refuse" and "for_ms" not in answer:
            raise ScenarioError("%s: a refuse action needs for_ms" % where)
        _check_count(where, answer, "for_ms", 0)
        return
    status = answer.get("status", 200)
    if not (_is_int(status) and 100 <= status <= 599):
        raise ScenarioError("%s: status must be an integer from 100 to 599" % where)
    if "reason" in answer and not isinstance(answer["reason"], str):
        raise ScenarioError("%s: reason must be a string" % where)
    if "json" in answer and "body" in answer:
        raise ScenarioError("%s: give either json or body, not both" % where)
    if "body" in answer and not isinstance(answer["body"], str):
        raise ScenarioError("%s: body must be a string" % where)
    headers = answer.get("headers", [])
    if not (isinstance(headers, list) and all(
            isinstance(pair, list) and len(pair) == 2 and all(isinstance(part, str) for part in pair)
            for pair in headers)):
        raise ScenarioError('%s: headers must be a list of ["name", "value"] pairs' % where)


def parse_scenario(scenario):
    if not isinstance(scenario, dict):
        raise ScenarioError("a scenario must be a JSON object")
    unknown = sorted(set(scenario) - _SCENARIO_KEYS)
    if unknown:
        raise ScenarioError("unknown scenario keys %s" % ", ".join(unknown))
    for key in ("ak", "sk"):
        if not isinstance(scenario.get(key), str):
            raise ScenarioError("the scenario needs the access key pair: %s must be a string" % key)
    if "expect_host" in scenario and not isinstance(scenario["expect_host"], str):
        raise ScenarioError("expect_host must be a string")
    if not isinstance(scenario.get("check_shapes", True), bool):
        raise ScenarioError("check_shapes must be true or false")
    tolerance = scenario.get("date_tolerance_s", DEFAULT_DATE_TOLERANCE_S)
    if not (isinstance(tolerance, (int, float)) and not isinstance(tolerance, bool) and tolerance >= 0):
        raise ScenarioError("date_tolerance_s must be a non-negative number")
    parsed = copy.deepcopy(scenario)
    parsed.setdefault("check_shapes", True)
    parsed["date_tolerance_s"] = tolerance
    for operation in OPERATIONS:
        answers = parsed.get(operation)
        if answers is None or answers == []:
            parsed[operation] = copy.deepcopy(DEFAULT_ANSWERS[operation])
            continue
        if not isinstance(answers, list):
            raise ScenarioError("%s must be a list of answers" % operation)
        for index, answer in enumerate(answers):
            _check_answer("%s[%d]" % (operation, index), answer)
    return parsed


class AnswerCursors:
    """Position in each operation's answer list."""

    def __init__(self, scenario):
        self._scenario = scenario
        self._position = {operation: (0, 0) for operation in OPERATIONS}

    def next_answer(self, operation):
        """Returns (index in the list, answer); index is None for unknown operations."""
        if operation not in self._position:
            return None, UNKNOWN_OPERATION_ANSWER
        answers = self._scenario[operation]
        index, used = self._position[operation]
        answer = answers[index]
        used += 1
        if used >= answer.get("times", 1) and index + 1 < len(answers):
            self._position[operation] = (index + 1, 0)
        else:
            self._position[operation] = (index, used)
        return index, answer
