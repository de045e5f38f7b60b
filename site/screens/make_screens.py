#!/usr/bin/env python3
"""Writes the default site's text screens KAB-NICK, KAB-CHAT, KAB-CIAO and
KAB-REQ (.ANS: CP437 bytes with ANSI colour) into this directory.

Run by hand after a change (python3 make_screens.py); the output is committed.
Every screen starts with a reset and a clear screen, places everything by
cursor positioning (no CR or LF, so nothing can scroll) and never writes
column 80 of row 25. Positions are 1-based, column first; colours are PC text
attributes. Many terminals draw bold (bit 3) in the normal colour rather than
a bright one, so no text may rely on it: its foreground without bit 3 must
differ from its background (dark grey, 0x08, is bold black and vanishes on
black there). The places where the plug-ins draw their fields are the constants
below; the labels are computed to end right before them.
"""

import os

WIDTH = 80

# Where the plug-ins draw.
NICK_INPUT = (19, 11)       # nickname input, 8 characters, 0x1F
NICK_LEN = 8
CHAT_NICK = (67, 1)         # nickname on the status row, 0x1E
CHAT_LINE = (77, 1)         # "#%-3d", 0x1F
CHAT_INPUT = (11, 24)       # input field, 0x0F
REQ_NAME = (17, 5)          # pager's nickname, 0x1A
REQ_LINE = (36, 5)          # pager's line, 0x1D
REQ_REASON = (7, 7)         # reason, 0x1E

# ANSI colour numbers of the PC colours 0-7 (the mapping is its own inverse).
PC_TO_ANSI = [0, 4, 2, 6, 1, 5, 3, 7]


class Screen:
    """Collects one screen's bytes."""

    def __init__(self):
        self.out = '\x1b[0m\x1b[2J\x1b[H'

    def color(self, attr):
        seq = '\x1b[0;3%d;4%d' % (PC_TO_ANSI[attr & 7], PC_TO_ANSI[(attr >> 4) & 7])
        if attr & 0x08:
            seq += ';1'
        if attr & 0x80:
            seq += ';5'
        self.out += seq + 'm'

    def at(self, col, row):
        assert 1 <= col <= WIDTH and 1 <= row <= 25
        self.out += '\x1b[%d;%dH' % (row, col)

    def text(self, col, row, attr, s):
        """Writes s at (col, row) in attr; it must stay on the row."""
        assert col + len(s) - 1 <= WIDTH, s
        assert not s.strip() or (attr & 7) != (attr >> 4) & 7, 'unreadable without bright bold: ' + s
        assert not (row == 25 and col + len(s) - 1 == WIDTH), 'bottom-right cell'
        self.at(col, row)
        self.color(attr)
        self.out += s

    def ending_before(self, field, attr, s):
        """Writes s so that its last character is just left of field."""
        col, row = field
        self.text(col - len(s), row, attr, s)

    def bar(self, row, attr, first=1, last=WIDTH):
        self.text(first, row, attr, ' ' * (last - first + 1))

    def leave(self, field, attr):
        """Leaves the cursor at field with attr for what the plug-in does next."""
        self.at(*field)
        self.color(attr)

    def save(self, name):
        data = self.out.encode('cp437')
        assert b'\x1a' not in data and b'\n' not in data and b'\r' not in data
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), name + '.ANS')
        with open(path, 'wb') as f:
            f.write(data)


def title_bar(s, right):
    s.bar(1, 0x1F)
    s.text(2, 1, 0x1E, 'KAB Chat')
    s.text(WIDTH - len(right), 1, 0x1F, right)


def kab_nick():
    s = Screen()
    title_bar(s, 'Anmeldung')
    s.text(3, 4, 0x0E, 'Willkommen im KAB Chat!')
    s.text(3, 6, 0x07, 'Hier triffst Du die User, die gerade auf den anderen Lines online sind.')
    s.text(3, 7, 0x07, 'Unter welchem Nickname m\u00f6chtest Du im Chat erscheinen?')
    s.text(3, 8, 0x07, '2 bis 8 Zeichen; mit weniger als 2 Zeichen geht es zur\u00fcck.')
    s.ending_before(NICK_INPUT, 0x0B, 'Dein Nickname: ')
    s.text(NICK_INPUT[0], NICK_INPUT[1], 0x1F, ' ' * NICK_LEN)
    s.text(3, 13, 0x07, 'Mit Enter best\u00e4tigen.')
    s.leave(NICK_INPUT, 0x1F)
    s.save('KAB-NICK')


def kab_chat():
    s = Screen()
    s.bar(1, 0x1F)
    s.text(2, 1, 0x1E, 'KAB Chat')
    s.ending_before(CHAT_NICK, 0x1B, 'Nick / Line: ')
    # Rows 2 to 21 stay blank: the chat window draws there.
    keys = [
        [('Enter', 'senden'), ('Ctrl-P', 'Fl\u00fcstern'), ('Ctrl-O', 'Wer ist online')],
        [('Ctrl-R', 'Line rufen'), ('Esc', 'Chat verlassen')],
    ]
    for row, entries in zip((22, 23), keys):
        s.bar(row, 0x17)
        col = 2
        for key, what in entries:
            s.text(col, row, 0x1E, key)
            s.text(col + len(key) + 1, row, 0x17, what)
            col += len(key) + 1 + len(what) + 4
    prompt = 'Eingabe:'
    s.text(1, CHAT_INPUT[1], 0x0B, prompt.ljust(CHAT_INPUT[0] - 1))
    s.leave(CHAT_INPUT, 0x0F)
    s.save('KAB-CHAT')


def kab_ciao():
    s = Screen()
    title_bar(s, 'Chat f\u00fcr alle Lines')
    s.leave((1, 3), 0x07)
    s.save('KAB-CIAO')


def kab_req():
    s = Screen()
    title_bar(s, 'Chat-Anfrage')
    for row in range(4, 9):  # rows 4-8: a long reason wraps into row 8
        s.bar(row, 0x1F)
    s.ending_before(REQ_NAME, 0x1B, 'Anfrage von ')
    s.ending_before(REQ_LINE, 0x1B, ' auf Line ')
    # The label stands above the reason, which the viewer prints from column 7.
    s.text(REQ_NAME[0] - len('Anfrage von '), REQ_REASON[1] - 1, 0x1B, 'Grund:')
    # Rows 9 and 10 stay free for the "[ENTER]" the viewer prints there.
    s.text(3, 12, 0x0F, 'Jemand m\u00f6chte mit Dir chatten. Was m\u00f6chtest Du tun?')
    choices = [
        ('1', 'jetzt in den Chat'),
        ('2', 'nicht jetzt'),
        ('3', 'keine Anfragen mehr (bis zum n\u00e4chsten Anruf)'),
    ]
    for i, (key, what) in enumerate(choices):
        s.text(5, 14 + i, 0x0E, key)
        s.text(8, 14 + i, 0x07, what)
    prompt = 'Deine Wahl (1, 2 oder 3): '
    s.text(3, 18, 0x0B, prompt)
    s.leave((3 + len(prompt), 18), 0x0F)
    s.save('KAB-REQ')


if __name__ == '__main__':
    kab_nick()
    kab_chat()
    kab_ciao()
    kab_req()
