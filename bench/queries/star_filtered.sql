SELECT *
FROM read_parquet('@DATA@/orders.parquet')
WHERE o_orderdate BETWEEN DATE '1995-01-01' AND DATE '1995-06-09'
