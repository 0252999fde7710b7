# Prints every entry of a ZIP archive, in order, as JSON: its name, whether
# it is deflated, its DOS date and time, and its bytes as Latin-1 text.
import json
import sys
import zipfile

z = zipfile.ZipFile(sys.argv[1])
print(json.dumps([{'name': i.filename, 'deflate': i.compress_type == zipfile.ZIP_DEFLATED,
                   'date': list(i.date_time), 'text': z.read(i).decode('latin-1')} for i in z.infolist()]))
