"""Files the reference tests build with independent tools."""
import os
import subprocess

from PIL import Image


def gif_and_jar(directory):
    """A Pillow GIF, a jar made with zip, and the two joined and fixed up with
    zip -A (checked with unzip -t): the paths (gif, jar, gifar)."""
    gif = os.path.join(directory, "image.gif")
    Image.new("P", (64, 48), color=3).save(gif, "GIF")
    tree = os.path.join(directory, "jar")
    os.makedirs(os.path.join(tree, "META-INF"), exist_ok=True)
    with open(os.path.join(tree, "META-INF", "MANIFEST.MF"), "w") as f:
        f.write("Manifest-Version: 1.0\nMain-Class: Hello\n")
    with open(os.path.join(tree, "Hello.class"), "wb") as f:
        f.write(b"\xca\xfe\xba\xbe" + bytes(60))
    jar = os.path.join(directory, "hello.jar")
    subprocess.run(["zip", "-q", "-r", jar, "META-INF", "Hello.class"], cwd=tree, check=True)
    gifar = os.path.join(directory, "gifar.gif")
    with open(gifar, "wb") as out:
        for part in (gif, jar):
            with open(part, "rb") as f:
                out.write(f.read())
    subprocess.run(["zip", "-q", "-A", gifar], check=True, capture_output=True)
    subprocess.run(["unzip", "-t", "-q", gifar], check=True, capture_output=True)
    return gif, jar, gifar
