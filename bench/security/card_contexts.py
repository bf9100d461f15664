#!/usr/bin/python3
"""Cards of every network in generated contexts, and lists of numbers that hold none, as gateway builds judge them.

    bench/security/card_contexts.py BINARY [BINARY ...] [--contexts N] [--lists N] [--seed S] [--show K]
                                    [--action block|redact_only] [--dump FILE]

Each binary in turn is started (legacy gRPC mode on a Unix socket, a temporary home, one allow-all policy document
whose `credential_action` is `--action`, block by default) and asked, through Python grpcio and BatchCheck, about
the same generated texts, each the arguments of one tool call ({"t": TEXT}) of an agent of its own. A text is
flagged when its answer is a deny or a redaction; under redact_only the redaction's entries say which kinds were
found, and only a CreditCardLuhn entry counts. The texts (one seed, so every run asks the same):

    rows        the four rows of a card with its expiry and CVV that a real client was allowed with
    networks    the seven published test cards of Elo, Maestro, Dankort, UATP and Verve, alone
    alone       one card of every network in each of the ways it is written (solid; groups one blank, one
                non-breaking space, one hyphen or one dot apart; American Express and Diners Club in 4-6-5 / 4-6-4
                and in groups of four), standing alone
    contexts    `--contexts` cards (every network, every way of writing) inside a random context: words, an
                expiry, a CVV, MM/YY, a terminal id, a year, an order number, a phone number, a date, a code
                glued to letters, another card, joined by - = / or a blank
    controls    the same contexts with the card's last digit changed so that no card is left: what is flagged
                there is flagged for the numbers around the card
    lists       `--lists` texts in all of numbers that are no cards, in equal parts: lists of 5 to 12 PIDs of
                four digits ("pidof" lines) and of any size, lists of years, of bins and of ids, 20-digit
                certified-mail numbers, 22-digit parcel tracking numbers, IBANs with and without blanks
                (Danish ones on their own); each list kind is printed by its size too

Printed: for every group, how many texts each binary flagged, and for every pair of binaries how many texts one
flagged and the other did not, with up to `--show` examples of each. With `--dump`, the texts and what each binary
answered are written to FILE, one per line (group, flags, text).
"""

import argparse
import json
import os
import random
import shutil
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench", "support"))
from gateway_process import Gateway  # noqa: E402
from stubs import generate_stubs  # noqa: E402

NBSP = "\u00a0"
BATCH = 256

# The networks' published prefixes (a range of prefixes of one length each) and the lengths they issue, with the
# lengths used most often given more weight.
NETWORKS = [
    ("Visa", [("4", "4")], [16, 16, 16, 16, 13, 19]),
    ("Mastercard", [("51", "55"), ("2221", "2720")], [16]),
    ("American Express", [("34", "34"), ("37", "37")], [15]),
    ("Discover", [("6011", "6011"), ("644", "649"), ("65", "65"), ("622126", "622925")], [16, 16, 16, 19]),
    ("JCB", [("3528", "3589")], [16, 16, 16, 19]),
    ("Diners Club", [("300", "305"), ("3095", "3095"), ("36", "36"), ("38", "39")], [14, 14, 16]),
    ("UnionPay", [("62", "62")], [16, 16, 17, 18, 19]),
    ("Maestro", [("50", "50"), ("56", "69"), ("5018", "5018"), ("5020", "5020"), ("5038", "5038"), ("5893", "5893"),
                 ("6304", "6304"), ("6759", "6759"), ("6761", "6763")], [13, 16, 16, 16, 19]),
    ("Elo", [("401178", "401179"), ("431274", "431274"), ("438935", "438935"), ("451416", "451416"),
             ("457393", "457393"), ("457631", "457632"), ("504175", "504175"), ("506699", "506778"),
             ("509000", "509999"), ("627780", "627780"), ("636297", "636297"), ("636368", "636368"),
             ("650031", "650033"), ("650035", "650051"), ("650405", "650439"), ("650485", "650538"),
             ("650541", "650598"), ("650700", "650718"), ("650720", "650727"), ("650901", "650978"),
             ("651652", "651679"), ("655000", "655019"), ("655021", "655058")], [16]),
    ("Dankort", [("5019", "5019"), ("4571", "4571")], [16]),
    ("UATP", [("1", "1")], [15]),
    ("Verve", [("506099", "506198"), ("650002", "650027"), ("507865", "507964")], [16, 16, 19]),
    ("RuPay", [("60", "60"), ("65", "65"), ("81", "82"), ("508", "508"), ("353", "353"), ("356", "356")], [16]),
    ("Mir", [("2200", "2204")], [16, 16, 19]),
    ("Troy", [("979200", "979289")], [16]),
    ("BORICA", [("2205", "2205")], [16]),
    ("Humo", [("9860", "9860")], [16]),
    ("Uzcard", [("8600", "8600"), ("5614", "5614")], [16]),
]

ROWS = [
    "Card 4111 1111 1111 1111 0826 123 entered by agent.",
    "MC 5555 5555 5555 4444 1227 737 J SMITH",
    "visa 4012 8888 8888 1881 0330 999 billing zip 94107",
    "cards 4111 1111 1111 1111 5555 5555 5555 4444 0826 123 exported",
]

PUBLISHED = ["6362970000457013", "5066991111111118", "6771798021000008", "6799990100000000019", "5019717010103742",
             "135410014004955", "5060666666666666666"]


def luhn_ok(digits):
    total = 0
    for k, c in enumerate(reversed(digits)):
        d = int(c)
        if k % 2:
            d = d * 2 - 9 if d > 4 else d * 2
        total += d
    return total % 10 == 0


def with_check_digit(body):
    for c in "0123456789":
        if luhn_ok(body + c):
            return body + c
    raise AssertionError(body)


def card_number(rng, network):
    _, ranges, lengths = network
    low, high = rng.choice(ranges)
    prefix = str(rng.randint(int(low), int(high))).zfill(len(low))
    length = rng.choice(lengths)
    body = prefix + "".join(rng.choice("0123456789") for _ in range(length - 1 - len(prefix)))
    return with_check_digit(body)


def groupings(number, network_name):
    """The groups the number is written in, besides solid."""
    n = len(number)
    if n == 16:
        return [[4, 4, 4, 4]]
    if n == 19:
        return [[4, 4, 4, 4, 3]]
    if n == 15 and network_name == "American Express":
        return [[4, 6, 5], [4, 4, 4, 3]]
    if n == 14 and network_name == "Diners Club":
        return [[4, 6, 4], [4, 4, 4, 2]]
    return []


def split(number, lengths):
    out, at = [], 0
    for n in lengths:
        out.append(number[at:at + n])
        at += n
    return out


def written(rng, number, network_name):
    """The card as someone writes it, and the name of that way."""
    ways = groupings(number, network_name)
    if not ways or rng.random() < 0.25:
        return number, "solid"
    lengths = rng.choice(ways)
    sep, name = rng.choice([(" ", "blank"), (" ", "blank"), (" ", "blank"), (NBSP, "nbsp"), ("-", "hyphen"),
                            (".", "dot")])
    return sep.join(split(number, lengths)), "%s %s" % (name, "-".join(map(str, lengths)))


def digits(rng, n):
    return "".join(rng.choice("0123456789") for _ in range(n))


def month(rng):
    return "%02d" % rng.randint(1, 12)


def year2(rng):
    return "%02d" % rng.randint(17, 35)


def phone(rng):
    return rng.choice(["%s %s %s", "%s-%s-%s", "(%s) %s-%s", "+1 %s %s %s"]) % (digits(rng, 3), digits(rng, 3),
                                                                           digits(rng, 4))


def date(rng):
    return rng.choice(["%d-%s-%02d", "%d %s %02d", "%02d.%s.%d"]) % (
        (rng.randint(2015, 2030), month(rng), rng.randint(1, 28)) if rng.random() < 0.7 else
        (rng.randint(1, 28), month(rng), rng.randint(2015, 2030)))


WORDS = ["approved", "declined", "entered by agent", "exported", "on file", "via phone", "refunded", "J SMITH",
         "thanks", "for the order", "ok", "billing zip 94107", "(visa)", "[masked later]", "and", "at checkout"]


def before(rng):
    return rng.choice([
        lambda: "",
        lambda: rng.choice(["Card ", "card ", "Card: ", "card=", "pan=", "PAN ", "cc#", "Card number ", "visa ",
                            "MC ", "cards ", "number: ", "charge "]),
        lambda: "Terminal %s " % rng.choice(["0042", digits(rng, 4), digits(rng, 3)]),
        lambda: "Paid in %d " % rng.randint(1995, 2030),
        lambda: "Order %s " % rng.choice([digits(rng, 4), digits(rng, 5), digits(rng, 8)]),
        lambda: "exp %s%s " % (month(rng), year2(rng)),
        lambda: "%s%s " % (rng.choice(["ab", "cc", "id", "AB", "x", "ref"]), digits(rng, rng.randint(1, 4))),
        lambda: "call %s " % phone(rng),
        lambda: "%s " % date(rng),
        lambda: "ref=%d-" % rng.randint(2015, 2030),
        lambda: "ids %s " % " ".join(str(rng.randint(1, 999)) for _ in range(rng.randint(1, 4))),
        lambda: "%s " % digits(rng, rng.randint(1, 6)),
        lambda: "%s " % digits(rng, 4),
        lambda: "%s%s" % (rng.choice(["Card", "pan", "n"]), rng.choice([":", "=", "/", " - "])),
    ])()


def after(rng, other_card):
    mmyy = month(rng) + year2(rng)
    cvv = digits(rng, 3)
    return rng.choice([
        lambda: "",
        lambda: " %s %s" % (mmyy, cvv),
        lambda: " %s %s %s" % (mmyy, cvv, rng.choice(WORDS)),
        lambda: " %s" % mmyy,
        lambda: " %s" % cvv,
        lambda: " %s" % digits(rng, 4),
        lambda: " %s %s/%s" % (digits(rng, rng.choice([3, 4])), month(rng), year2(rng)),
        lambda: " %s/%s" % (month(rng), year2(rng)),
        lambda: " exp %s/%s" % (month(rng), year2(rng)),
        lambda: "%s%s" % (rng.choice(["-", "/", "="]), mmyy),
        lambda: " %s" % rng.choice(WORDS),
        lambda: rng.choice([".", ",", ";", ")"]),
        lambda: " %s" % date(rng),
        lambda: " %s" % digits(rng, rng.randint(1, 6)),
        lambda: " %s" % other_card,
        lambda: " %s %s %s" % (other_card, mmyy, cvv),
    ])()


def context(rng):
    """A text with one card (or two), the same text without any card, the card's network and way of writing, and
    where the card stands in the text (characters)."""
    network = rng.choice(NETWORKS)
    number = card_number(rng, network)
    text, way = written(rng, number, network[0])
    other_net = rng.choice(NETWORKS)
    other_number = card_number(rng, other_net)
    other, _ = written(rng, other_number, other_net[0])
    head, tail = before(rng), after(rng, other)
    broken = number[:-1] + str((int(number[-1]) + 1 + rng.randint(0, 8)) % 10)
    broken_text = text[:-1] + broken[-1]
    control_tail = tail.replace(other, other[:-1] + str((int(other[-1]) + 5) % 10)) if other in tail else tail
    return head + text + tail, head + broken_text + control_tail, network[0], way, (len(head), len(head) + len(text))


# Lists of numbers that hold no card.

def pid_list(rng, n, low, high):
    return " ".join(str(rng.randint(low, high)) for _ in range(n))


def tracking_check(digits_):
    total = sum(int(c) * (3 if k % 2 == 0 else 1) for k, c in enumerate(reversed(digits_)))
    return str((10 - total % 10) % 10)


def in_fours(s):
    return " ".join(s[i:i + 4] for i in range(0, len(s), 4))


IBAN_FORMATS = {  # country: BBAN length in digits
    "DK": 14, "DE": 18, "FR": 23, "ES": 20, "BE": 12, "NO": 11, "FI": 14, "AT": 16, "CH": 17, "PL": 24,
    "SE": 20, "PT": 21, "HU": 24, "SI": 15, "NL": None, "IT": None,
}


def iban(rng, country):
    bban = digits(rng, IBAN_FORMATS[country])
    numeric = "".join(str(int(c, 36)) for c in bban + country) + "00"
    check = "%02d" % (98 - int(numeric) % 97)
    return country + check + bban


def lists(rng, count):
    """(kind, size, text) for `count` texts of numbers, in equal parts of each kind."""
    kinds = [
        ("pids of 4 digits", lambda: (lambda n: (n, rng.choice(["", "pidof nginx: ", "PIDs ", "kill -9 "]) +
                                                 pid_list(rng, n, 1000, 9999)))(rng.randint(5, 12))),
        ("pids up to 32768", lambda: (lambda n: (n, rng.choice(["", "pidof java: ", "PIDs "]) +
                                                 pid_list(rng, n, 2, 32768)))(rng.randint(5, 12))),
        ("pids up to 4194304", lambda: (lambda n: (n, rng.choice(["", "pgrep: "]) +
                                                   pid_list(rng, n, 2, 4194304)))(rng.randint(5, 12))),
        ("years", lambda: (lambda n: (n, rng.choice(["Forecast for ", "Seasons ", ""]) +
                                      rng.choice([" ", ", "]).join(str(rng.randint(1950, 2035)) for _ in range(n)) +
                                      rng.choice([" attached.", "", " on tape"])))(rng.randint(3, 10))),
        ("bins", lambda: (lambda n: (n, "bins " + " ".join(
            with_check_digit(card_number(rng, rng.choice(NETWORKS))[:rng.choice([6, 8]) - 1])
            for _ in range(n))))(rng.randint(2, 8))),
        ("ids", lambda: (lambda n: (n, "ids " + " ".join(digits(rng, rng.randint(1, 9)) for _ in range(n))))(
            rng.randint(3, 12))),
        ("ids in groups of four", lambda: (lambda n: (n, "id " + in_fours(digits(rng, 4 * n))))(rng.choice([5, 6, 8]))),
        ("certified mail, 20 digits", lambda: (20, rng.choice(["Certified ", "USPS ", "tracking "]) +
                                               (lambda d: in_fours(d) if rng.random() < 0.8 else d)(
                                                   str(rng.randint(7012, 7022)) + digits(rng, 16)))),
        ("tracking, 22 digits", lambda: (22, rng.choice(["USPS tracking ", "Your parcel ", "label "]) +
                                         (lambda d: in_fours(d) if rng.random() < 0.8 else d)(
                                             (lambda b: b + tracking_check(b))(
                                                 rng.choice(["9400", "9205", "9405", "9407", "9270", "9303", "9361",
                                                             "9500"]) + digits(rng, 17))))),
        ("IBANs", lambda: (lambda c: (c, "IBAN " + (lambda v: in_fours(v) if rng.random() < 0.6 else v)(
            iban(rng, c))))(rng.choice([c for c, n in IBAN_FORMATS.items() if n]))),
        ("Danish IBANs, solid", lambda: ("DK", rng.choice(["IBAN ", "konto ", ""]) + iban(rng, "DK"))),
    ]
    out = []
    for i in range(count):
        kind, make = kinds[i % len(kinds)]
        size, text = make()
        out.append((kind, size, text))
    return out


# The gateway under test.

POLICY = 'version: "1"\nscope: global\ntools:\n  "*":\n    allow: true\ndata:\n  credential_action: %s\n'


def start_gateway(binary, action):
    return Gateway(binary, policy=POLICY % action, prefix="vl-cards-",
                   start_failure=lambda binary, log: "%s did not start: %s" % (binary, log[-2000:]))


def judge(binary, texts, action):
    """One flag per text: whether the gateway found a card in it."""
    import grpc
    from velmora.common.v1 import common_pb2
    from velmora.policy.v1 import policy_pb2, policy_pb2_grpc
    gw = start_gateway(binary, action)
    try:
        channel = grpc.insecure_channel("unix:" + gw.socket)
        stub = policy_pb2_grpc.PolicyServiceStub(channel)
        flags = []
        for start in range(0, len(texts), BATCH):
            items = []
            for i, text in enumerate(texts[start:start + BATCH]):
                args = json.dumps({"t": text}, ensure_ascii=False).encode()
                items.append(policy_pb2.CheckActionRequest(
                    zezuz_id=common_pb2.ZezuzId(zezuz_id="did:key:zCards%d" % (start + i)),
                    trace_id="cards-%d" % (start + i),
                    context=policy_pb2.ActionContext(tool_call=policy_pb2.ToolCallContext(tool_name="t",
                                                                                        args_json=args))))
            answer = stub.BatchCheck(policy_pb2.BatchCheckRequest(requests=items), timeout=120)
            for r in answer.responses:
                if r.decision == policy_pb2.DECISION_DENY:
                    if r.reason != "credential detected":
                        raise RuntimeError("%s: denied for another reason: %s" % (binary, r.reason))
                    flags.append(True)
                elif r.decision == policy_pb2.DECISION_REDACT:
                    flags.append(any(f.path == "CreditCardLuhn" for f in r.redaction.fields))
                else:
                    flags.append(False)
        channel.close()
        return flags
    finally:
        gw.stop()


def build_corpus(seed, contexts, list_count):
    """The texts asked about: (group, breakdowns, text), in a fixed order for one seed."""
    rng = random.Random(seed)
    texts = []  # (group, breakdowns, text): each breakdown is one more line of the group's counts

    def add(group, text, *breakdowns):
        texts.append((group, [b for b in breakdowns if b], text))

    for t in ROWS:
        add("rows", t)
    for t in PUBLISHED:
        add("networks", t)
    for network in NETWORKS:
        for _ in range(6):
            number = card_number(rng, network)
            ways = [(number, "solid")]
            for lengths in groupings(number, network[0]):
                for sep, name in [(" ", "blank"), (NBSP, "nbsp"), ("-", "hyphen"), (".", "dot")]:
                    ways.append((sep.join(split(number, lengths)), "%s %s" % (name, "-".join(map(str, lengths)))))
            for text, way in ways:
                add("alone", text, network[0], way)
    for _ in range(contexts):
        text, control, network, way, _ = context(rng)
        add("contexts", text, network, way)
        add("controls", control)
    for kind, size, text in lists(rng, list_count):
        add("lists", text, kind, "%s: %s" % (kind, size))

    return texts


def report(texts, flags, binaries, action, seed, show, dump):
    letters = [chr(65 + i) for i in range(len(binaries))]
    print("binaries: " + "; ".join("%s = %s" % (x, b) for x, b in zip(letters, binaries)))
    print("credential_action: %s, seed %d" % (action, seed))
    print("%-56s %6s  %s" % ("texts", "n", "  ".join("%7s" % ("flag " + x) for x in letters)))
    order = []
    members = {}
    for i, (g, subs, _) in enumerate(texts):
        for key in [(g,)] + [(g, k, s) for k, s in enumerate(subs)]:
            if key not in members:
                members[key] = []
                order.append(key)
            members[key].append(i)

    def sort_key(key):
        if len(key) == 1:
            return (key[0],)
        size = key[2].rsplit(": ", 1)
        return (key[0], key[1], size[0], int(size[1]) if len(size) == 2 and size[1].isdigit() else -1, key[2])

    groups = ["rows", "networks", "alone", "contexts", "controls", "lists"]
    for key in sorted(order, key=lambda k: (groups.index(k[0]),) + sort_key(k)[1:]):
        idx = members[key]
        label = key[0] if len(key) == 1 else "  " * key[1] + "  " + key[2]
        print("%-56s %6d  %s" % (label[:56], len(idx), "  ".join("%7d" % sum(f[i] for i in idx) for f in flags)))
    for x in range(len(flags)):
        for y in range(x + 1, len(flags)):
            for g in groups:
                idx = members[(g,)]
                only_x = [i for i in idx if flags[x][i] and not flags[y][i]]
                only_y = [i for i in idx if flags[y][i] and not flags[x][i]]
                print("%s: flagged by %s only %d, by %s only %d" % (g, letters[x], len(only_x), letters[y],
                                                                   len(only_y)))
                for who, only in ((letters[x], only_x), (letters[y], only_y)):
                    for i in only[:show]:
                        print("    %s only: [%s] %s" % (who, ", ".join(texts[i][1]),
                                                        texts[i][2].replace(NBSP, "<nbsp>")))
    if dump:
        with open(dump, "w") as f:
            for i, (g, subs, t) in enumerate(texts):
                f.write("%s\t%s\t%s\t%s\n" % (g, "; ".join(subs), "".join("1" if fl[i] else "0" for fl in flags),
                                              t.replace(NBSP, "<nbsp>")))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("binaries", nargs="+")
    p.add_argument("--contexts", type=int, default=20000)
    p.add_argument("--lists", type=int, default=22000)
    p.add_argument("--seed", type=int, default=77)
    p.add_argument("--show", type=int, default=8)
    p.add_argument("--action", default="block", choices=["block", "redact_only"])
    p.add_argument("--dump")
    a = p.parse_args()

    texts = build_corpus(a.seed, a.contexts, a.lists)
    tmp = tempfile.mkdtemp(prefix="vl-cards-stubs-")
    try:
        generate_stubs(tmp)
        plain = [t for _, _, t in texts]
        flags = [judge(b, plain, a.action) for b in a.binaries]
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    report(texts, flags, a.binaries, a.action, a.seed, a.show, a.dump)


if __name__ == "__main__":
    main()
