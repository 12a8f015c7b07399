print("quorlix: build ok")
