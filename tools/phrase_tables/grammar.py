"""Number words, plural forms and unit words of the eight voice languages, from each language's
rules. Russian and Ukrainian words carry "+" before the stressed vowel of every word of more
than one syllable, as the speech engine expects."""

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


RU = {
    "ones": ["ноль", "од+ин", "два", "три", "чет+ыре", "пять", "шесть", "семь", "в+осемь",
             "д+евять", "д+есять", "од+иннадцать", "двен+адцать", "трин+адцать",
             "чет+ырнадцать", "пятн+адцать", "шестн+адцать", "семн+адцать", "восемн+адцать",
             "девятн+адцать"],
    "tens": ["", "", "дв+адцать", "тр+идцать", "с+орок", "пятьдес+ят", "шестьдес+ят",
             "с+емьдесят", "в+осемьдесят", "девян+осто"],
    "hundreds": ["", "сто", "дв+ести", "тр+иста", "чет+ыреста", "пятьс+от", "шестьс+от",
                 "семьс+от", "восемьс+от", "девятьс+от"],
    "fem": {1: "одн+а", 2: "две"},
}
UK = {
    "ones": ["нуль", "од+ин", "два", "три", "чот+ири", "п'ять", "шість", "сім", "в+ісім",
             "дев'+ять", "дес+ять", "один+адцять", "дван+адцять", "трин+адцять",
             "чотирн+адцять", "п'ятн+адцять", "шістн+адцять", "сімн+адцять", "вісімн+адцять",
             "дев'ятн+адцять"],
    "tens": ["", "", "дв+адцять", "тр+идцять", "с+орок", "п'ятдес+ят", "шістдес+ят",
             "сімдес+ят", "вісімдес+ят", "дев'ян+осто"],
    "hundreds": ["", "сто", "дв+істі", "тр+иста", "чот+ириста", "п'ятс+от", "шістс+от",
                 "сімс+от", "вісімс+от", "дев'ятс+от"],
    "fem": {1: "одн+а", 2: "дві"},
}


def slavic_number(t, n, feminine):
    if n == 0:
        return t["ones"][0]
    words = []
    if n >= 100:
        words.append(t["hundreds"][n // 100])
    rest = n % 100
    if rest >= 20:
        words.append(t["tens"][rest // 10])
        rest %= 10
    if rest:
        words.append(t["fem"][rest] if feminine and rest in t["fem"] else t["ones"][rest])
    return " ".join(words)


def slavic_form(n):
    if 11 <= n % 100 <= 14:
        return 2
    if n % 10 == 1:
        return 0
    if 2 <= n % 10 <= 4:
        return 1
    return 2


DE_ONES = ["null", "eins", "zwei", "drei", "vier", "fünf", "sechs", "sieben", "acht", "neun",
           "zehn", "elf", "zwölf", "dreizehn", "vierzehn", "fünfzehn", "sechzehn", "siebzehn",
           "achtzehn", "neunzehn"]
DE_TENS = ["", "", "zwanzig", "dreißig", "vierzig", "fünfzig", "sechzig", "siebzig", "achtzig",
           "neunzig"]


def de_number(n):
    if n < 20:
        return DE_ONES[n]
    if n < 100:
        unit = n % 10
        if unit == 0:
            return DE_TENS[n // 10]
        return ("ein" if unit == 1 else DE_ONES[unit]) + "und" + DE_TENS[n // 10]
    head = ("ein" if n // 100 == 1 else DE_ONES[n // 100]) + "hundert"
    return head + ("" if n % 100 == 0 else de_number(n % 100))


ES_ONES = ["cero", "uno", "dos", "tres", "cuatro", "cinco", "seis", "siete", "ocho", "nueve",
           "diez", "once", "doce", "trece", "catorce", "quince", "dieciséis", "diecisiete",
           "dieciocho", "diecinueve", "veinte", "veintiuno", "veintidós", "veintitrés",
           "veinticuatro", "veinticinco", "veintiséis", "veintisiete", "veintiocho",
           "veintinueve"]
ES_TENS = ["", "", "", "treinta", "cuarenta", "cincuenta", "sesenta", "setenta", "ochenta",
           "noventa"]
ES_HUNDREDS = ["", "ciento", "doscientos", "trescientos", "cuatrocientos", "quinientos",
               "seiscientos", "setecientos", "ochocientos", "novecientos"]


def es_number(n):
    if n < 30:
        return ES_ONES[n]
    if n < 100:
        return ES_TENS[n // 10] + ("" if n % 10 == 0 else " y " + ES_ONES[n % 10])
    if n == 100:
        return "cien"
    return ES_HUNDREDS[n // 100] + ("" if n % 100 == 0 else " " + es_number(n % 100))


FR_ONES = ["zéro", "un", "deux", "trois", "quatre", "cinq", "six", "sept", "huit", "neuf", "dix",
           "onze", "douze", "treize", "quatorze", "quinze", "seize", "dix-sept", "dix-huit",
           "dix-neuf"]
FR_TENS = ["", "", "vingt", "trente", "quarante", "cinquante", "soixante"]


def fr_number(n):
    if n < 20:
        return FR_ONES[n]
    if n < 70:
        t, u = n // 10, n % 10
        if u == 0:
            return FR_TENS[t]
        return FR_TENS[t] + (" et un" if u == 1 else "-" + FR_ONES[u])
    if n < 80:
        u = n - 60
        return "soixante" + (" et onze" if u == 11 else "-" + FR_ONES[u])
    if n < 100:
        u = n - 80
        return "quatre-vingts" if u == 0 else "quatre-vingt-" + FR_ONES[u]
    h, rest = n // 100, n % 100
    head = "cent" if h == 1 else FR_ONES[h] + (" cents" if rest == 0 else " cent")
    return head + ("" if rest == 0 else " " + fr_number(rest))


IT_ONES = ["zero", "uno", "due", "tre", "quattro", "cinque", "sei", "sette", "otto", "nove",
           "dieci", "undici", "dodici", "tredici", "quattordici", "quindici", "sedici",
           "diciassette", "diciotto", "diciannove"]
IT_TENS = ["", "", "venti", "trenta", "quaranta", "cinquanta", "sessanta", "settanta", "ottanta",
           "novanta"]


def it_number(n):
    if n < 20:
        return IT_ONES[n]
    if n < 100:
        t, u = IT_TENS[n // 10], n % 10
        if u == 0:
            return t
        if u in (1, 8):
            t = t[:-1]
        return t + ("tré" if u == 3 else IT_ONES[u])
    h, rest = n // 100, n % 100
    head = "cento" if h == 1 else IT_ONES[h] + "cento"
    return head + ("" if rest == 0 else it_number(rest))


PT_ONES = ["zero", "um", "dois", "três", "quatro", "cinco", "seis", "sete", "oito", "nove", "dez",
           "onze", "doze", "treze", "catorze", "quinze", "dezasseis", "dezassete", "dezoito",
           "dezanove"]
PT_TENS = ["", "", "vinte", "trinta", "quarenta", "cinquenta", "sessenta", "setenta", "oitenta",
           "noventa"]
PT_HUNDREDS = ["", "cento", "duzentos", "trezentos", "quatrocentos", "quinhentos", "seiscentos",
               "setecentos", "oitocentos", "novecentos"]


def pt_number(n):
    if n < 20:
        return PT_ONES[n]
    if n < 100:
        return PT_TENS[n // 10] + ("" if n % 10 == 0 else " e " + PT_ONES[n % 10])
    if n == 100:
        return "cem"
    return PT_HUNDREDS[n // 100] + ("" if n % 100 == 0 else " e " + pt_number(n % 100))


# The feminine form of one (the only base word that changes), as the language writes it alone.
FEMININE_ONE = {"de": "eine", "es": "una", "fr": "une", "it": "una", "pt": "uma"}

LAP_WORDS = {
    # ru and uk: one / few / many, with the masculine count
    "ru": ("круг", "кр+уга", "круг+ов"),
    "uk": ("круг", "кр+уги", "круг+ів"),
}


class Language:
    def __init__(self, code):
        self.code = code
        self.decimal = {"de": "Komma", "es": "coma", "fr": "virgule", "it": "virgola",
                        "pt": "vírgula"}.get(code, "")
        self.seconds_unit = {"de": "Sekunden", "es": "segundos", "fr": "secondes",
                             "it": "secondi", "pt": "segundos"}.get(code, "")

    @staticmethod
    def capital(s):
        return s[:1].upper() + s[1:]

    def number(self, n, feminine):
        c = self.code
        if c == "en":
            return en_number(n)
        if c in ("ru", "uk"):
            return slavic_number(RU if c == "ru" else UK, n, feminine)
        if feminine and n == 1:
            return FEMININE_ONE[c]
        return {"de": de_number, "es": es_number, "fr": fr_number, "it": it_number,
                "pt": pt_number}[c](n)

    def ordinal(self, n):
        return en_ordinal(n) if self.code == "en" else self.number(n, False)

    def count(self, n, one, many, gender):
        """n and a noun: the singular with the language's form of one, else the plural."""
        c = self.code
        if n == 1:
            return {"de": "eine" if gender == "f" else "ein", "es": "una" if gender == "f" else "un",
                    "fr": "une" if gender == "f" else "un", "it": "una" if gender == "f" else "un",
                    "pt": "uma" if gender == "f" else "um"}[c] + " " + one
        word = self.number(n, False)
        # A count ending in one shortens before a masculine noun, and takes the feminine
        # form before a feminine one.
        if c == "es" and word == "veintiuno":
            word = "veintiuna" if gender == "f" else "veintiún"
        elif c == "es" and word.endswith("uno"):
            word = word[:-3] + ("una" if gender == "f" else "un")
        elif c == "fr" and word.endswith("et un") and gender == "f":
            word += "e"
        elif c == "it" and word.endswith("uno") and gender == "m":
            word = word[:-1]
        elif c == "pt" and word.endswith(" um") and gender == "f":
            word = word[:-2] + "uma"
        elif c == "de" and gender == "f" and word == "eins":
            word = "eine"
        return word + " " + many

    def laps(self, n):
        c = self.code
        if c == "en":
            return en_number(n) + (" lap" if n == 1 else " laps")
        if c in ("ru", "uk"):
            return self.number(n, False) + " " + LAP_WORDS[c][slavic_form(n)]
        return {"de": lambda: self.count(n, "Runde", "Runden", "f"),
                "es": lambda: self.count(n, "vuelta", "vueltas", "f"),
                "fr": lambda: self.count(n, "tour", "tours", "m"),
                "it": lambda: self.count(n, "giro", "giri", "m"),
                "pt": lambda: self.count(n, "volta", "voltas", "f")}[c]()

    def sector(self, k):
        c = self.code
        return {"en": "sector " + en_number(k), "ru": "с+ектор " + self.number(k, False),
                "uk": "с+ектор " + self.number(k, False), "de": "Sektor " + de_number(k),
                "es": "sector " + es_number(k), "fr": "secteur " + fr_number(k),
                "it": "settore " + it_number(k), "pt": "setor " + pt_number(k)}[c]

    def minutes(self, n):
        return {"de": lambda: self.count(n, "Minute", "Minuten", "f"),
                "es": lambda: self.count(n, "minuto", "minutos", "m"),
                "fr": lambda: self.count(n, "minute", "minutes", "f"),
                "it": lambda: self.count(n, "minuto", "minuti", "m"),
                "pt": lambda: self.count(n, "minuto", "minutos", "m")}[self.code]()
