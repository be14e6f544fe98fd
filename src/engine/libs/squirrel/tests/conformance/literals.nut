// Every literal and comment form.
# hash comment
/* block
   comment */
print(255 + " " + 0xff + " " + 0XFF + " " + 0777 + " " + 0 + "\n")
print('a' + " " + '\n' + " " + '\x41' + "\n")
print(1.5 + " " + 2.5e3 + " " + 1e-2 + " " + 3.0 + " " + 0.1 + "\n")
print(9223372036854775807 + " " + (-9223372036854775807 - 1) + "\n")
print("tab\tquote\"back\\slash\x41\n")
print(@"verbatim \n ""quoted""" + "\n")
print(@"two
lines" + "\n")
print(true + " " + false + " " + null + "\n")
print(typeof 1 + " " + typeof 1.0 + " " + typeof "s" + " " + typeof null + " " + typeof true + "\n")
print(typeof {} + " " + typeof [] + " " + typeof print + " " + typeof (@() 1) + "\n")
print(__LINE__ + "\n")
