"""Number words, ordinals and plural forms of the eight voice languages, from each language's
rules. Russian and Ukrainian words carry "+" before the stressed vowel."""

EN_ONES = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten",
           "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen",
           "eighteen", "nineteen"]
EN_TENS = ["", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"]
EN_ORD = {"one": "first", "two": "second", "three": "third", "five": "fifth", "eight": "eighth",
          "nine": "ninth", "twelve": "twelfth"}


def en_number(n):
    if n < 20:
        return EN_ONES[n]
    if n < 100:
        return EN_TENS[n // 10] + ("" if n % 10 == 0 else " " + EN_ONES[n % 10])
    rest = n % 100
    return EN_ONES[n // 100] + " hundred" + ("" if rest == 0 else " " + en_number(rest))


def en_ordinal(n):
    words = en_number(n).split(" ")
    last = words[-1]
    if last in EN_ORD:
        last = EN_ORD[last]
    elif last.endswith("y"):
        last = last[:-1] + "ieth"
    else:
        last = last + "th"
    return " ".join(words[:-1] + [last])


class Language:
    def __init__(self, code):
        self.code = code
        self.decimal = ""
        self.seconds_unit = ""

    def capital(self, s):
        return s[:1].upper() + s[1:]

    def number(self, n, feminine):
        return en_number(n)

    def ordinal(self, n):
        return en_ordinal(n)

    def laps(self, n):
        return en_number(n) + (" lap" if n == 1 else " laps")

    def sector(self, k):
        return "sector " + en_number(k)

    def minutes(self, n):
        return ""
