#!/usr/bin/env python3
"""A text PDF of N pages (Helvetica, 46 lines a page) of office prose with
personal data sprinkled in: identity numbers, mobile numbers, e-mail
addresses, card numbers and IBANs, for the redaction benchmark."""
import random
import sys

out, pages = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 50
rng = random.Random(13)
words = ("toplanti rapor proje butce musteri sozlesme teslim tarih birim mudurluk fatura odeme talep "
         "basvuru dosya ek belge onay imza yazi kurum sube hesap kayit bilgi iletisim adres").split()


def tc():
    d = [rng.randint(1, 9)] + [rng.randint(0, 9) for _ in range(8)]
    d.append(((d[0] + d[2] + d[4] + d[6] + d[8]) * 7 - (d[1] + d[3] + d[5] + d[7])) % 10)
    d.append(sum(d) % 10)
    return "".join(map(str, d))


def line():
    parts = [rng.choice(words) for _ in range(rng.randint(8, 12))]
    pick = rng.random()
    if pick < 0.08:
        parts.insert(3, "TC " + tc())
    elif pick < 0.16:
        parts.insert(2, f"0{rng.randint(530, 559)} {rng.randint(100, 999)} {rng.randint(10, 99)} {rng.randint(10, 99)}")
    elif pick < 0.22:
        parts.insert(4, f"{rng.choice(words)}.{rng.choice(words)}@ornek.com.tr")
    elif pick < 0.25:
        parts.insert(1, " ".join(str(rng.randint(1000, 9999)) for _ in range(4)))
    elif pick < 0.28:
        parts.insert(1, "TR" + "".join(str(rng.randint(0, 9)) for _ in range(24)))
    return " ".join(parts)


objects = ["<< /Type /Catalog /Pages 2 0 R >>", None, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
kids = []
for p in range(pages):
    text = " ".join("(%s) '" % line().replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)") for _ in range(46))
    stream = f"BT /F1 10 Tf 40 800 Td 16 TL {text} ET"
    kids.append(f"{len(objects) + 1} 0 R")
    objects.append(f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
                   f"/Contents {len(objects) + 2} 0 R >>")
    objects.append(f"<< /Length {len(stream)} >>\nstream\n{stream}\nendstream")
objects[1] = f"<< /Type /Pages /Kids [{' '.join(kids)}] /Count {pages} >>"
data = "%PDF-1.4\n"
offsets = []
for i, o in enumerate(objects):
    offsets.append(len(data))
    data += f"{i + 1} 0 obj\n{o}\nendobj\n"
xref = len(data)
data += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n" + "".join(f"{o:010d} 00000 n \n" for o in offsets)
data += f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n"
with open(out, "wb") as f:
    f.write(data.encode("latin1"))
